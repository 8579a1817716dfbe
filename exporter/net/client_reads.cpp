#include "client_reads.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "connections.h"

namespace {

thread_local bool serving = false;
bool left_in_handshake = false;

// The connection whose reads pass its gate, or null.
Conn* gated(int fd) {
    return serving ? conn_of_socket(fd) : nullptr;
}

// Reads what the library is to read of k into buf: what the gate holds, then what read gives
// through the gate, until len bytes are ready or read has no more now (would_block). read
// returns as the function it stands for does, again when it would block and failed for an
// error; an end or an error behind bytes still held is kept for the read after them, and
// told once.
template <typename Read, typename WouldBlock>
ssize_t read_through(Conn* k, char* buf, std::size_t len, Read read, WouldBlock would_block,
                     ssize_t again, ssize_t failed) {
    Gate& g = k->gate;
    while (g.out.size() < len && !k->end_held) {
        char chunk[gate_read_size];
        ssize_t n = read(chunk, sizeof chunk);
        if (n > 0) {
            try {
                gate_feed(g, std::string_view(chunk, static_cast<std::size_t>(n)));
            } catch (const std::bad_alloc&) {
                // No room for the gate's lines: the connection ends as on a read error.
                g.state = Gate::shut;
                g.out.clear();
                k->end_held = true;
                k->held_result = failed;
                k->held_errno = ENOMEM;
                break;
            }
            continue;
        }
        if (would_block(n)) break;
        k->end_held = true;
        k->held_result = n;
        k->held_errno = errno;
    }
    if (!g.out.empty()) {
        std::size_t n = g.out.size() < len ? g.out.size() : len;
        std::memcpy(buf, g.out.data(), n);
        g.out.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    if (!k->end_held) {
        errno = EAGAIN;
        return again;
    }
    k->end_held = k->held_result == 0;  // the end stays; an error such as EINTR is told once
    errno = k->held_errno;
    return k->held_result;
}

// The first bytes of a TLS connection: true, with the answer sent and what came read, when
// they are plain HTTP. A TLS record begins with a content type of 20 to 24, or a byte of
// 0x80 or more for the old form of hello; a request begins with a letter of its method.
bool plain_http(int fd, const char* first, RecvFunction next) {
    auto c = static_cast<unsigned char>(*first);
    bool method_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!method_char) return false;
    std::string_view answer = plain_http_on_tls_answer;
    // The rest of what came is read, so that the close that follows is no reset that could
    // overtake the answer.
    char drop[4096];
    for (int i = 0; i < 16 && next(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    return true;
}

}  // namespace

void client_reads_serving_thread() {
    serving = true;
}

ssize_t client_recv(int fd, void* buf, std::size_t len, int flags, RecvFunction next) {
    Conn* k = flags == 0 ? gated(fd) : nullptr;
    if (k == nullptr) return next(fd, buf, len, flags);
    if (k->session == nullptr)
        return read_through(
            k, static_cast<char*>(buf), len,
            [&](char* to, std::size_t n) { return next(fd, to, n, 0); },
            [](ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }, -1, -1);
    ssize_t got = next(fd, buf, len, flags);
    if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE)))
        left_in_handshake = left_in_handshake || !handshake_done(k->session);
    if (got > 0 && k->first_read) {
        k->first_read = false;
        if (plain_http(fd, static_cast<const char*>(buf), next)) {
            left_in_handshake = true;
            errno = ECONNRESET;
            return -1;
        }
    }
    return got;
}

ssize_t client_tls_recv(gnutls_session_t session, void* buf, std::size_t len,
                        TlsRecvFunction next) {
    int fd = -1, send_fd = -1;
    gnutls_transport_get_int2(session, &fd, &send_fd);
    Conn* k = gated(fd);
    if (k == nullptr || k->session != session) return next(session, buf, len);
    return read_through(
        k, static_cast<char*>(buf), len,
        [&](char* to, std::size_t n) { return next(session, to, n); },
        [](ssize_t n) { return n == GNUTLS_E_AGAIN; }, GNUTLS_E_AGAIN, GNUTLS_E_MEMORY_ERROR);
}

std::size_t client_tls_pending(gnutls_session_t session, TlsPendingFunction next) {
    int fd = -1, send_fd = -1;
    gnutls_transport_get_int2(session, &fd, &send_fd);
    Conn* k = gated(fd);
    std::size_t held = k != nullptr && k->session == session ? k->gate.out.size() : 0;
    return next(session) + held;
}

bool client_left_in_handshake() {
    bool was = left_in_handshake;
    left_in_handshake = false;
    return was;
}

#include "tls_client.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "http_client.h"
#include "net.h"
#include "non_reader.h"

namespace tls_client {

namespace {

struct Session {
    gnutls_session_t s = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ~Session() {
        if (s != nullptr) gnutls_deinit(s);
        if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    }
};

// The request goes out at once, not after the ACK of the handshake's last flight.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The session's writes: a server that closes first gives the test EPIPE, never SIGPIPE.
ssize_t send_no_signal(gnutls_transport_ptr_t fd, const void* data, std::size_t size) {
    return send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

void set_transport(gnutls_session_t s, int fd) {
    gnutls_transport_set_int(s, fd);
    gnutls_transport_set_push_function(s, send_no_signal);
}

}  // namespace

std::string basic_auth(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + http_client::base64(user + ":" + password) + "\r\n";
}

std::string exchange(uint16_t port, const std::string& bytes, const char* source, int bound_seconds,
                     bool* handshake) {
    if (handshake != nullptr) *handshake = false;
    support::Fd fd(source != nullptr ? support::tcp_connect_from(source, port)
                                     : support::tcp_connect(port));
    if (fd < 0) return "";
    no_delay(fd);
    timeval bound{bound_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    Session t;
    if (gnutls_certificate_allocate_credentials(&t.cred) < 0 ||
        gnutls_init(&t.s, GNUTLS_CLIENT) < 0 || gnutls_set_default_priority(t.s) < 0 ||
        gnutls_credentials_set(t.s, GNUTLS_CRD_CERTIFICATE, t.cred) < 0)
        return "";
    set_transport(t.s, fd);
    gnutls_handshake_set_timeout(t.s, static_cast<unsigned>(bound_seconds) * 1000);
    int rc;
    do rc = gnutls_handshake(t.s);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) return "";
    if (handshake != nullptr) *handshake = true;
    // A record holds 16 kB at most: longer bytes go out in several.
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = gnutls_record_send(t.s, bytes.data() + sent, bytes.size() - sent);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return "";
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = gnutls_record_recv(t.s, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        break;  // the end, or an error: what arrived is the reply
    }
    return got;
}

Reply get(uint16_t port, const std::string& target, const std::string& headers, const char* source,
          int bound_seconds) {
    Reply r;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      headers + "\r\n";
    std::string got = exchange(port, req, source, bound_seconds, &r.handshake);
    std::size_t head_end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == got.npos) return r;
    r.status = std::atoi(got.c_str() + 9);
    r.head = got.substr(0, head_end + 2);
    r.body = got.substr(head_end + 4);
    return r;
}

NonReader::NonReader(uint16_t port, const std::string& request, const char* source) {
    // The answer fills the socket's buffers soon, and stays in the server.
    fd_ = support::tcp_connect_from(source, port, support::small_window);
    if (fd_ < 0) return;
    no_delay(fd_);
    timeval bound{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    gnutls_session_t s;
    gnutls_certificate_credentials_t cred;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) return;
    credentials_ = cred;
    if (gnutls_init(&s, GNUTLS_CLIENT) < 0) return;
    session_ = s;
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    set_transport(s, fd_);
    gnutls_handshake_set_timeout(s, 5000);
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    ok_ = rc >= 0 && gnutls_record_send(s, request.data(), request.size()) ==
                         static_cast<ssize_t>(request.size());
}

NonReader::~NonReader() {
    if (session_ != nullptr) gnutls_deinit(static_cast<gnutls_session_t>(session_));
    if (credentials_ != nullptr)
        gnutls_certificate_free_credentials(
            static_cast<gnutls_certificate_credentials_t>(credentials_));
    if (fd_ >= 0) close(fd_);
}

}  // namespace tls_client

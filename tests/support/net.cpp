#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>

#include "fault.h"

namespace support {
namespace {

// The address of family (AF_INET or AF_INET6) at port: the wildcard address, or with
// loopback 127.0.0.1 or ::1; its length in *len.
sockaddr_storage address_of(int family, uint16_t port, bool loopback, socklen_t* len) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        a6->sin6_port = htons(port);
        *len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        a4->sin_port = htons(port);
        *len = sizeof *a4;
    }
    return a;
}

}  // namespace

bool bindable(int family, uint16_t port) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int off = 0;
    if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    socklen_t len;
    sockaddr_storage a = address_of(family, port, false, &len);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0;
    int saved = errno;
    close(s);
    errno = saved;
    return ok;
}

uint16_t free_port() {
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> range(20000, 31999);
    for (int tries = 0; tries < 1000; ++tries) {
        auto port = static_cast<uint16_t>(range(pick));
        if (bindable(AF_INET, port) && (bindable(AF_INET6, port) || errno == EAFNOSUPPORT))
            return port;
    }
    report_fault("no free port in 20000-31999");
    return 0;
}

int connect_loopback(int family, uint16_t port, bool no_delay) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    socklen_t len;
    sockaddr_storage a = address_of(family, port, true, &len);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    if (no_delay) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

int tcp_connect(uint16_t port) {
    return connect_loopback(AF_INET, port);
}

int tcp_connect_from(const char* source, uint16_t port, int receive_buffer) {
    sockaddr_storage from{};
    auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
    auto* from4 = reinterpret_cast<sockaddr_in*>(&from);
    if (inet_pton(AF_INET6, source, &from6->sin6_addr) == 1)
        from6->sin6_family = AF_INET6;
    else if (inet_pton(AF_INET, source, &from4->sin_addr) == 1)
        from4->sin_family = AF_INET;
    else
        return -1;
    socklen_t len;
    sockaddr_storage to = address_of(from.ss_family, port, true, &len);
    int s = socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The local port is picked at connect, for this destination alone: a test that opens
    // thousands of connections from one source never runs out of ports at bind while other
    // connections from that source wait out their TIME_WAIT.
    int on = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // Set before the connect, so that the window offered is small from the first segment on.
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool send_bytes(int fd, std::string_view bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void close_with_reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

std::string read_for(int fd, Millis timeout, std::size_t max) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (got.size() < max) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, std::min(sizeof buf, max - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool closed_by_peer(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

bool closed_within(int fd, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (closed_by_peer(fd)) return true;
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, left);
    }
}

Listener::Listener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_storage a = address_of(AF_INET, port, true, &len);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

int Listener::accept_one(Millis timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Fd::~Fd() {
    if (fd >= 0) close(fd);
}

Fds::~Fds() {
    for (int f : fds)
        if (f >= 0) close(f);
}

NamelessFlood::NamelessFlood(const std::vector<std::string>& sources, uint16_t port,
                             std::size_t hold, std::size_t threads) {
    if (threads == 0 || threads > sources.size()) threads = sources.size();
    for (std::size_t t = 0; t < threads; ++t) {
        std::vector<std::string> own;
        for (std::size_t i = t; i < sources.size(); i += threads) own.push_back(sources[i]);
        threads_.emplace_back([this, own, port, hold] {
            std::deque<int> held;
            for (std::size_t next = 0; !stop_; next = (next + 1) % own.size()) {
                int s = tcp_connect_from(own[next].c_str(), port);
                if (s >= 0) {
                    held.push_back(s);
                    ++opened_;
                }
                if (held.size() > hold || (s < 0 && !held.empty())) {
                    close(held.front());
                    held.pop_front();
                }
            }
            for (int s : held) close(s);
        });
    }
}

NamelessFlood::~NamelessFlood() {
    stop();
}

void NamelessFlood::stop() {
    stop_ = true;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace support

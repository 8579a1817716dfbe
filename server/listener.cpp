#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log.h"

namespace {

constexpr unsigned bind_retry_seconds = 30;

// The descriptor a service manager hands over (LISTEN_FDS): the first after the standard ones.
constexpr int listen_fds_start = 3;

// A worker's connection is probed once it has been silent for 30 s, then every 10 s, and
// given up after 6 probes without an answer: a reporter whose host vanished without a FIN
// (power lost, link gone) ends its worker within 90 s of its last packet, and its entry stops
// being current. A silent but live reporter's kernel answers the probes, so it is never
// dropped.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 6;

}  // namespace

namespace {

// A whole decimal number of at most nine digits with nothing before or after it, or -1.
long whole_number(const char* text) {
    long n = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9' && digits < 10; ++text, ++digits)
        n = n * 10 + (*text - '0');
    return digits == 0 || digits > 9 || *text != '\0' ? -1 : n;
}

// Closes the sockets among the count descriptors from 3 on that a service manager handed to
// another process: kept open, they would hold that process's port with a backlog nobody
// serves. Returns how many were closed.
int close_foreign_sockets(long count) {
    int closed = 0;
    for (long d = listen_fds_start; d < listen_fds_start + count && d < listen_fds_start + 1024;
         ++d) {
        struct stat st;
        if (fstat(static_cast<int>(d), &st) == 0 && S_ISSOCK(st.st_mode) &&
            close(static_cast<int>(d)) == 0)
            ++closed;
    }
    return closed;
}

bool is_listening_tcp(int s) {
    int type = 0, listening = 0;
    sockaddr_storage address{};
    socklen_t type_len = sizeof type, listening_len = sizeof listening,
              address_len = sizeof address;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 &&
           getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) == 0 &&
           getsockname(s, reinterpret_cast<sockaddr*>(&address), &address_len) == 0 &&
           type == SOCK_STREAM && listening != 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

}  // namespace

int inherited_listener() {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* fds_text = std::getenv("LISTEN_FDS");
    if (pid_text == nullptr || fds_text == nullptr) return -1;
    long pid = whole_number(pid_text);
    long count = whole_number(fds_text);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (pid <= 0 || count < 0) {
        mes("-- LISTEN_PID and LISTEN_FDS: expected a process id and a number of descriptors");
        std::exit(-2);
    }
    if (pid != getpid()) {
        Line line;
        line.add("-- LISTEN_PID ");
        line.add_decimal(pid);
        line.add(" is not this process: closed ");
        line.add_decimal(close_foreign_sockets(count));
        line.add(" socket(s) handed to it");
        mes(line);
        return -1;
    }
    // No socket handed over, as a manager that passes none says: the server binds its own.
    if (count == 0) return -1;
    if (count != 1 || !is_listening_tcp(listen_fds_start)) {
        mes("-- LISTEN_FDS: expected one listening TCP socket at descriptor 3");
        std::exit(-2);
    }
    fcntl(listen_fds_start, F_SETFD, FD_CLOEXEC);
    return listen_fds_start;
}

namespace {

// The wildcard address and port: IPv6 (which also takes IPv4 peers once IPV6_V6ONLY is off,
// as ::ffff:a.b.c.d), or IPv4.
sockaddr_storage wildcard(bool ipv6, unsigned short port) {
    sockaddr_storage sinme{};
    if (ipv6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(sinme);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(sinme);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
    }
    return sinme;
}

bool no_ipv6(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

}  // namespace

int open_listener(unsigned short port) {
    bool ipv6 = true;
    for (;;) {
        int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (s < 0 && ipv6 && no_ipv6(errno)) {
            mes("-- No IPv6 on this host, listening on 0.0.0.0 only");
            ipv6 = false;
            continue;
        }
        if (s < 0) err("socket");
        int on = 1, off = 0;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
            (ipv6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0))
            err("setsockopt");
        sockaddr_storage sinme = wildcard(ipv6, port);
        socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(s, reinterpret_cast<sockaddr*>(&sinme), len) == 0) return s;
        int error = errno;
        close(s);
        if (ipv6 && no_ipv6(error)) {
            mes("-- No IPv6 on this host, listening on 0.0.0.0 only");
            ipv6 = false;
            continue;
        }
        mes("-- Bind Error, will try again...");
        sleep(bind_retry_seconds);
    }
}

void set_keepalive(int s) {
    int on = 1, idle = keepalive_idle_s, interval = keepalive_interval_s, probes = keepalive_probes;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0)
        err("setsockopt");
}

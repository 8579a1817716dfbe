#include "listener.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

int inherited_listener() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid()) return -1;
    long count = std::strtol(fds, nullptr, 10);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    int type = 0, listening = 0;
    sockaddr_in address{};
    socklen_t type_len = sizeof type, listening_len = sizeof listening,
              address_len = sizeof address;
    if (count != 1 || getsockopt(listen_fds_start, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 ||
        getsockopt(listen_fds_start, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) < 0 ||
        getsockname(listen_fds_start, reinterpret_cast<sockaddr*>(&address), &address_len) < 0 ||
        type != SOCK_STREAM || listening == 0 || address.sin_family != AF_INET) {
        mes("-- LISTEN_FDS: expected one listening IPv4 TCP socket at descriptor 3");
        std::exit(-2);
    }
    fcntl(listen_fds_start, F_SETFD, FD_CLOEXEC);
    return listen_fds_start;
}

int open_listener(const sockaddr_in& address) {
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) err("socket");
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) err("setsockopt");
        if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return s;
        close(s);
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

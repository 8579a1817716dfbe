#include "reporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace client_test {
namespace {

// address (a literal of either family) and port as a socket address; its length, 0 when
// address is no literal.
socklen_t to_sockaddr(const char* address, uint16_t port, sockaddr_storage* to) {
    *to = {};
    auto* in = reinterpret_cast<sockaddr_in*>(to);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(to);
    // Both pointers view the same zeroed storage, and the family is set only once a parse
    // succeeds, so a text that is neither literal leaves it 0.
    if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        return sizeof *in;
    }
    if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        return sizeof *in6;
    }
    return 0;
}

// Connects s to:length without waiting; true when the connection is made within the timeout.
bool connects_within(int s, const sockaddr_storage& to, socklen_t length, Millis timeout) {
    fcntl(s, F_SETFL, O_NONBLOCK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), length) == 0) return true;
    pollfd p{s, POLLOUT, 0};
    // errno is tested first because poll may overwrite it; any other connect error gives false
    // without waiting.
    return errno == EINPROGRESS && poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Whether the accept queue of the listening socket s is full, so that the system drops the
// SYNs that come: Linux reports a listener's queue length and backlog in tcpi_unacked and
// tcpi_sacked, and counts the queue full once the length passes the backlog.
bool accept_queue_full(int s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // With backlog 0, an empty queue gives 0 > 0, not full, and one waiting connection gives 1 >
    // 0, full.
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
}

}  // namespace

const std::string usage_text =
    "Usage: client -h host [-p port] -n STATname -v values \n"
    "       port - 5001 default\n";

std::vector<std::string> client_argv(const std::vector<std::string>& args, uint16_t port) {
    std::vector<std::string> argv = {"client"};
    for (const auto& a : args) argv.push_back(a == "PORT" ? std::to_string(port) : a);
    return argv;
}

// On Linux, text "connect" with ETIMEDOUT (110) gives "connect: Connection timed out", then
// "errno= 110", each ended by a newline.
std::string err_lines(const std::string& text, int e) {
    return text + ": " + std::strerror(e) + "\nerrno= " + std::to_string(e) + "\n";
}

int listen_on(const char* address, uint16_t port, int backlog, bool narrow) {
    sockaddr_storage a{};
    socklen_t length = to_sockaddr(address, port, &a);
    if (length == 0) {
        // inet_pton sets no errno for a malformed address, so one is supplied for the caller to
        // report.
        errno = EINVAL;
        return -1;
    }
    int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small_buffer = 1;  // raised to the system's minimum
    int small_segment = 536;
    // The chain stops at the first call that fails, so errno belongs to that call.
    if (s < 0 ||
        (narrow &&
         (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer) != 0 ||
          setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof small_segment) != 0)) ||
        bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(s, backlog) != 0) {
        // close may change errno, so the cause is kept across it.
        int saved = errno;
        if (s >= 0) close(s);
        errno = saved;
        return -1;
    }
    return s;
}

uint16_t port_of(int s) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::string peer_of(int s) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return "";
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    return text;
}

int accept_within(int listener, Millis timeout) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int first_ready(const std::vector<int>& listeners, Millis timeout) {
    std::vector<pollfd> fds;
    for (int s : listeners) fds.push_back({s, POLLIN, 0});
    // A timeout (0) and a poll error (-1) both give -1. Nothing is accepted here, so the
    // connection still waits for accept_within.
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return -1;
    // The lowest index wins when several are ready, whichever connection came first.
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) return static_cast<int>(i);
    return -1;
}

bool fill_accept_queue(int s, const char* address, uint16_t port, std::vector<int>* fillers) {
    sockaddr_storage to{};
    socklen_t length = to_sockaddr(address, port, &to);
    // With backlog 0 one filler is normally enough. The limit of 8, which counts descriptors
    // already in the vector, ends the loop if the queue is never reported full.
    while (length != 0 && !accept_queue_full(s) && fillers->size() < 8) {
        int filler = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler < 0) return false;
        // Stored before the connect, so that the caller owns and can close it even when the
        // connect fails.
        fillers->push_back(filler);
        if (!connects_within(filler, to, length, 10s)) return false;
    }
    return accept_queue_full(s);
}

void expect_timed_out(support::Process& client, const std::string& text, Clock::time_point started,
                      Millis limit) {
    int status = 0;
    ASSERT_TRUE(client.wait_exit(limit, &status))
        << "still running after " << limit.count() << " ms; stderr: " << client.err();
    EXPECT_GE(Clock::now() - started, stall_bound) << "gave up before the bound";
    EXPECT_TRUE(support::exited_with(status, 254)) << "status " << status;
    EXPECT_EQ(client.err(), err_lines(text, ETIMEDOUT));
    EXPECT_EQ(client.out(), "");
}

}  // namespace client_test

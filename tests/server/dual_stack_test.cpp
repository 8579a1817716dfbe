// Tests of the server over IPv6 as over IPv4: the dual-stack listening socket, IPv6 peers in
// the log, sockets handed over by a service manager, and the per-peer bounds, which count an
// IPv6 peer by its /64.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.h"
#include "ipv6_loopback.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

const char* activate = "/usr/bin/systemd-socket-activate";

}  // namespace

TEST(ServerDualStack, ReportersOverIPv6AndIPv4ShareOneSocketAndAreLoggedInTheirOwnForms) {
    if (!have_ipv6_loopback()) CANNOT_RUN() << "this host has no IPv6 loopback";
    Server srv;
    Table t(srv.key.key());
    Fd six(connect_loopback(AF_INET6, srv.port));
    ASSERT_GE(six.fd, 0) << "no IPv6 connection to the server's port";
    ASSERT_TRUE(send_bytes(six, "over-six"));
    Fd four(report(srv, "over-four"));
    ASSERT_TRUE(srv.proc.wait_stderr(":> Connect -> [::1] STAT= \"over-six\" TIME: ", 10s))
        << srv.proc.err();
    ASSERT_TRUE(srv.proc.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"over-four\" TIME: ", 10s))
        << srv.proc.err();
    ASSERT_TRUE(send_bytes(six, "v6 1"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "v6 1"; }, 10s));
    EXPECT_EQ(t.name(0), "over-six");
    close(six.fd);
    six.fd = -1;
    EXPECT_TRUE(srv.proc.wait_stderr(":> Exit -> [::1] STAT= \"over-six\" TIME: ", 10s));
    EXPECT_EQ(srv.proc.err().find("No IPv6"), std::string::npos);
}

TEST(ServerSocketActivation, ServesAHandedDualStackIPv6Socket) {
    if (access(activate, X_OK) != 0) CANNOT_RUN() << "systemd-socket-activate is not installed";
    if (!have_ipv6_loopback()) CANNOT_RUN() << "this host has no IPv6 loopback";
    ShmKey key;
    uint16_t port = free_port();
    // A bare port is a dual-stack [::] socket, as ListenStream=PORT with BindIPv6Only=both.
    Process srv(activate, {"systemd-socket-activate", "-l", std::to_string(port), BRELLIX_PATH,
                           "-k", key.str()});
    ASSERT_TRUE(srv.wait_stderr("Listening on", 10s)) << srv.err();
    Fd six(connect_loopback(AF_INET6, port));
    ASSERT_GE(six.fd, 0);
    ASSERT_TRUE(send_bytes(six, "six"));
    ASSERT_TRUE(srv.wait_stderr(":> Connect -> [::1] STAT= \"six\" TIME: ", 10s)) << srv.err();
    Fd four(tcp_connect(port));
    ASSERT_TRUE(send_bytes(four, "four"));
    EXPECT_TRUE(srv.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"four\" TIME: ", 10s))
        << srv.err();
}

TEST(ServerSocketActivation, SocketsHandedToAnotherProcessAreClosedAndItListensOnItsOwnPort) {
    if (access(activate, X_OK) != 0) CANNOT_RUN() << "systemd-socket-activate is not installed";
    ShmKey key;
    uint16_t handed = free_port(), own = free_port();
    while (own == handed) own = free_port();
    // The shell hands the server the socket under a LISTEN_PID that is not the server's.
    std::string command = "LISTEN_PID=1 exec " + std::string(BRELLIX_PATH) + " -k " + key.str() +
                          " -p " + std::to_string(own);
    Process srv(activate, {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(handed),
                           "/bin/sh", "-c", command});
    ASSERT_TRUE(srv.wait_stderr("Listening on", 10s)) << srv.err();
    {
        Fd wake(tcp_connect(handed));  // starts the server
        ASSERT_GE(wake.fd, 0);
    }
    ASSERT_TRUE(wait_ready(srv));
    EXPECT_NE(srv.err().find(": -- LISTEN_PID 1 is not this process: closed 1 socket(s) handed "
                             "to it\n"),
              std::string::npos)
        << srv.err();
    // Nothing holds the handed port with a backlog nobody serves; the server's own serves.
    EXPECT_TRUE(poll_until([&] { return Fd(tcp_connect(handed)).fd < 0; }, 10s));
    Fd r(tcp_connect(own));
    ASSERT_GE(r.fd, 0);
    ASSERT_TRUE(send_bytes(r, "own"));
    EXPECT_TRUE(srv.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"own\" TIME: ", 10s))
        << srv.err();
}

// Values of LISTEN_PID and LISTEN_FDS that are not whole numbers end the server like any
// other bad value, before it touches the table.
TEST(ServerSocketActivation, ValuesThatAreNotNumbersEndTheServer) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"LISTEN_PID=1", "LISTEN_FDS=1abc"},
        {"LISTEN_PID= 12 junk", "LISTEN_FDS=1"},
        {"LISTEN_PID=", "LISTEN_FDS=1"},
        {"LISTEN_PID=1", "LISTEN_FDS=-1"},
    };
    for (const auto& [pid, fds] : cases) {
        ShmKey key;
        Process srv("/usr/bin/env", {"env", pid, fds, BRELLIX_PATH, "-k", key.str(), "-p",
                                     std::to_string(free_port())});
        int status = 0;
        ASSERT_TRUE(srv.wait_exit(10s, &status)) << pid << " " << fds;
        EXPECT_TRUE(exited_with(status, 254)) << pid << " " << fds << ": " << status;
        EXPECT_NE(srv.err().find(": -- LISTEN_PID and LISTEN_FDS: expected a process id and a "
                                 "number of descriptors\n"),
                  std::string::npos)
            << pid << " " << fds << ": " << srv.err();
        EXPECT_FALSE(key.exists()) << pid << " " << fds;
    }
}

namespace {

// Runs fn in a thread of its own in a new network namespace with loopback up and the two
// documentation prefixes 2001:db8:1::/64 and 2001:db8:2::/64 routed to it as local, so that
// a socket may bind any address of them (ip_nonlocal_bind). Programs that fn starts live in
// that namespace too; nothing leaves it. Returns "" or why the namespace could not be made.
std::string in_prefix_namespace(const std::function<void()>& fn) {
    std::string why;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        for (const char* command :
             {"ip link set lo up", "ip -6 route add local 2001:db8:1::/64 dev lo",
              "ip -6 route add local 2001:db8:2::/64 dev lo"}) {
            std::string quiet = std::string(command) + " 2>/dev/null";
            if (std::system(quiet.c_str()) != 0) {
                why = std::string("cannot run \"") + command + "\" in the namespace";
                return;
            }
        }
        std::ofstream bind_any("/proc/sys/net/ipv6/ip_nonlocal_bind");
        bind_any << "1\n";
        bind_any.close();
        if (!bind_any) {
            why = "cannot set net.ipv6.ip_nonlocal_bind in the namespace";
            return;
        }
        fn();
    });
    t.join();
    return why;
}

std::string in_prefix(int prefix, int host) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%d::%x:%x", prefix, host >> 16, host & 0xFFFF);
    return text;
}

}  // namespace

// 2,000 addresses of one /64 are one peer to the worker bounds: under a process limit that
// leaves 32 workers to a peer, they get 32 between them, and a reporter of another /64 and
// one over IPv4 register at once.
TEST(ServerDualStack, AddressesOfOneSlash64ShareOnePeersWorkers) {
    ShmKey key;
    uint16_t port = free_port();
    auto uid = static_cast<uid_t>(300000 + getpid() % 100000);
    BrellixOptions options;
    options.wrapper = as_own_user(uid, {"--nproc=80:80"});
    if (options.wrapper.empty())
        CANNOT_RUN() << "needs root, setpriv and prlimit to run the server as another user";
    std::string why = in_prefix_namespace([&] {
        auto started = start_brellix(key.key(), port, options);
        ASSERT_TRUE(started);
        Process& srv = *started;
        Fds flood;
        for (int i = 0; i < 2000; ++i) {
            int s = tcp_connect_from(in_prefix(1, i + 1).c_str(), port);
            ASSERT_GE(s, 0) << i;
            flood.fds.push_back(s);
            ASSERT_TRUE(send_bytes(s, "flood-" + std::to_string(i % stat_max_entries)));
        }
        ASSERT_TRUE(logged(srv, ": -- Too many workers for 2001:db8:1::/64, connection closed", 1))
            << srv.err().substr(0, 2000);
        Fd other(tcp_connect_from("2001:db8:2::7", port));
        ASSERT_TRUE(send_bytes(other, "other-prefix"));
        Fd four(tcp_connect(port));
        ASSERT_TRUE(send_bytes(four, "over-four"));
        EXPECT_TRUE(srv.wait_stderr(":> Connect -> [2001:db8:2::7] STAT= \"other-prefix\"", 10s))
            << srv.err().substr(srv.err().size() > 2000 ? srv.err().size() - 2000 : 0);
        EXPECT_TRUE(srv.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"over-four\"", 10s));
        srv.drain();
        EXPECT_EQ(occurrences(srv.err(), "-> [2001:db8:1::"), 32u);
    });
    if (!why.empty()) CANNOT_RUN() << why;
}

// The pending set counts the /64 as one peer too: with room for 64 nameless connections,
// 2,000 from one /64 take only the flood's own when reporters of another /64 and of IPv4 wait
// half a second before they name themselves.
TEST(ServerDualStack, NamelessConnectionsOfOneSlash64CostOtherPeersNothing) {
    ShmKey key;
    uint16_t port = free_port();
    std::string why = in_prefix_namespace([&] {
        BrellixOptions options;
        options.wrapper = {"/usr/bin/prlimit", "--nofile=128:128"};
        auto started = start_brellix(key.key(), port, options);
        ASSERT_TRUE(started);
        Process& srv = *started;
        Fd other(tcp_connect_from("2001:db8:2::7", port));
        Fd four(tcp_connect(port));
        ASSERT_GE(other.fd, 0);
        ASSERT_GE(four.fd, 0);
        Fds flood;
        for (int i = 0; i < 2000; ++i) {
            int s = tcp_connect_from(in_prefix(1, i + 1).c_str(), port);
            if (s >= 0) flood.fds.push_back(s);
        }
        std::this_thread::sleep_for(500ms);  // the reporters' own pace, not a wait
        ASSERT_TRUE(send_bytes(other, "other-prefix"));
        ASSERT_TRUE(send_bytes(four, "over-four"));
        EXPECT_TRUE(srv.wait_stderr(":> Connect -> [2001:db8:2::7] STAT= \"other-prefix\"", 10s))
            << srv.err().substr(0, 2000);
        EXPECT_TRUE(srv.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"over-four\"", 10s))
            << srv.err().substr(0, 2000);
        EXPECT_TRUE(srv.wait_output(
            [](const std::string&, const std::string& e) { return nread_told(e) > 1000; }, 10s))
            << nread_told(srv.err());
    });
    if (!why.empty()) CANNOT_RUN() << why;
}

// Tests of the network-namespace pair on its own: what a test that uses it relies on. Every
// address here lies in the pair's /24, inside the namespaces the test made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "harness.h"
#include "netns.h"

using namespace support;

namespace {

// A TCP socket listening on address:port, made in side's namespace; -1 on failure.
int listen_in(const NetnsPair& net, NetnsPair::Side side, const char* address, uint16_t port) {
    int s = -1;
    net.run_in(side, [&] {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (s >= 0 &&
            (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0)) {
            close(s);
            s = -1;
        }
    });
    return s;
}

// Accepts one connection within the timeout and gives its peer's address, or -1.
int accept_from(int listener, Millis timeout, std::string* peer) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int s = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    char text[INET_ADDRSTRLEN] = "";
    if (s >= 0) inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *peer = text;
    return s;
}

// Whether pid has ended: gone, or a zombie that its new parent has yet to collect.
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

}  // namespace

// A program started on the reporter side reaches a socket made on the server side, from the
// reporter side's address.
TEST(NetnsPair, ProcessOnOneSideReachesSocketOnTheOther) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    uint16_t port = free_port();
    Fd listener(listen_in(net, NetnsPair::server_side, NetnsPair::server_address, port));
    ASSERT_GE(listener.fd, 0);
    auto client = net.start(NetnsPair::reporter_side, CLIENT_PATH,
                            {"client", "-h", NetnsPair::server_address, "-p", std::to_string(port),
                             "-n", "cpu", "-v", "1"});
    ASSERT_TRUE(client);
    std::string peer;
    Fd conn(accept_from(listener, 10s, &peer));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    EXPECT_EQ(peer, NetnsPair::reporter_address);
    EXPECT_EQ(read_for(conn, 5s, 3), "cpu");
}

// The server runs on one side, its reporter on the other, and the test reads the segment
// the server made as it would on the host.
TEST(NetnsPair, ServerOnOneSideReporterOnTheOtherSegmentFromTheTest) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    ShmKey key;
    uint16_t port = free_port();
    auto server = net.start(NetnsPair::server_side, BRELLIX_PATH,
                            {"Brellix", "-k", key.str(), "-p", std::to_string(port)});
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_stderr("*** READY! ***", 10s)) << server->err();
    Fd reporter(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port));
    ASSERT_GE(reporter.fd, 0);
    ASSERT_TRUE(send_bytes(reporter, "disk"));
    Table table(key.key());
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(poll_until([&] { return table.count() == 1; }, 10s)) << server->err();
    EXPECT_EQ(table.name(0), "disk");
    ASSERT_TRUE(server->wait_stderr("disk", 10s)) << server->err();
    EXPECT_NE(server->err().find(NetnsPair::reporter_address), std::string::npos) << server->err();
}

// With the reporter's end down, neither side reaches the other, and connections made before
// stay open: nothing tells either end.
TEST(NetnsPair, LinkDownCutsBothWaysWithoutResets) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    uint16_t port = free_port();
    Fd on_server(listen_in(net, NetnsPair::server_side, NetnsPair::server_address, port));
    Fd on_reporter(listen_in(net, NetnsPair::reporter_side, NetnsPair::reporter_address, port));
    ASSERT_GE(on_server.fd, 0);
    ASSERT_GE(on_reporter.fd, 0);
    Fd before(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port));
    ASSERT_GE(before.fd, 0);
    std::string peer;
    Fd accepted(accept_from(on_server, 5s, &peer));
    ASSERT_GE(accepted.fd, 0);

    ASSERT_TRUE(net.link_down(NetnsPair::reporter_side));
    EXPECT_EQ(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port, 2s), -1);
    EXPECT_EQ(net.tcp_connect(NetnsPair::server_side, NetnsPair::reporter_address, port, 2s), -1);
    ASSERT_TRUE(send_bytes(before, "lost"));
    EXPECT_EQ(read_for(accepted, 1s), "");  // no byte, and no end of stream or reset either
    pollfd p{accepted, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// A black-holed address is never answered, neither accepted nor refused: the listener there
// sees no connection, and a port where nothing listens gives no refusal either.
TEST(NetnsPair, BlackholedAddressIsNeverAnswered) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    uint16_t port = free_port();
    Fd on_server(listen_in(net, NetnsPair::server_side, NetnsPair::server_address, port));
    ASSERT_GE(on_server.fd, 0);
    ASSERT_GE(Fd(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port)).fd, 0);
    std::string peer;
    ASSERT_GE(Fd(accept_from(on_server, 5s, &peer)).fd, 0);

    ASSERT_TRUE(net.blackhole(NetnsPair::reporter_side, NetnsPair::server_address));
    EXPECT_EQ(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port, 3s), -1);
    EXPECT_EQ(accept_from(on_server, 0ms, &peer), -1);
    int s = -1;
    net.run_in(NetnsPair::reporter_side, [&] { s = socket(AF_INET, SOCK_STREAM, 0); });
    Fd unanswered(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(free_port());
    inet_pton(AF_INET, NetnsPair::server_address, &to.sin_addr);
    fcntl(unanswered, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(connect(unanswered, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd p{unanswered, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 3000), 0) << "answered: the connect ended";
}

// Both namespaces' holders are gone after the destructor; two pairs are apart.
TEST(NetnsPair, DestructorEndsBothHolders) {
    pid_t holders[2];
    {
        NetnsPair net;
        if (!net.ok()) CANNOT_RUN() << net.error();
        holders[0] = net.holder(NetnsPair::server_side);
        holders[1] = net.holder(NetnsPair::reporter_side);
        EXPECT_NE(holders[0], holders[1]);
        EXPECT_FALSE(ended(holders[0]));
        EXPECT_FALSE(ended(holders[1]));
        NetnsPair second;
        ASSERT_TRUE(second.ok()) << second.error();
        uint16_t port = free_port();
        // The same addresses in both pairs: each is a network of its own.
        Fd first_listener(listen_in(net, NetnsPair::server_side, NetnsPair::server_address, port));
        Fd second_listener(
            listen_in(second, NetnsPair::server_side, NetnsPair::server_address, port));
        EXPECT_GE(first_listener.fd, 0);
        EXPECT_GE(second_listener.fd, 0);
    }
    EXPECT_TRUE(ended(holders[0]));
    EXPECT_TRUE(ended(holders[1]));
}

// A test process killed before its destructor ran leaves no holder, and so no namespace,
// behind.
TEST(NetnsPair, KilledTestLeavesNoHolder) {
    {
        NetnsPair probe;
        if (!probe.ok()) CANNOT_RUN() << probe.error();
    }
    int pids[2];
    ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        NetnsPair net;
        pid_t holders[2] = {net.holder(NetnsPair::server_side),
                            net.holder(NetnsPair::reporter_side)};
        (void)!write(pids[1], holders, sizeof holders);
        pause();
        _exit(0);
    }
    close(pids[1]);
    pid_t holders[2] = {-1, -1};
    ssize_t got = read(pids[0], holders, sizeof holders);
    close(pids[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof holders));
    ASSERT_GT(holders[0], 0);
    ASSERT_GT(holders[1], 0);
    EXPECT_TRUE(poll_until([&] { return ended(holders[0]) && ended(holders[1]); }, 10s));
}

// Tests of a server started by a service manager with its listening socket handed over
// (LISTEN_PID, LISTEN_FDS), through systemd-socket-activate, on the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

TEST(ServerSocketActivation, ServesTheHandedSocketAndIgnoresThePortOption) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (access(activate, X_OK) != 0) CANNOT_RUN() << "systemd-socket-activate is not installed";
    ShmKey key;
    uint16_t port = free_port();
    Listener busy;  // the -p port is taken: binding it would only retry
    ASSERT_TRUE(busy.ok());
    Process srv(activate, {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port),
                           BRELLIX_PATH, "-k", key.str(), "-p", std::to_string(busy.port())});
    ASSERT_TRUE(srv.wait_stderr("Listening on", 10s)) << srv.err();
    // The manager starts the server at the first connection, which waits in the queue.
    Fd r(tcp_connect(port));
    ASSERT_GE(r.fd, 0);
    ASSERT_TRUE(send_bytes(r, "activated"));
    ASSERT_TRUE(srv.wait_stderr("STAT= \"activated\" TIME: ", 10s)) << srv.err();
    EXPECT_EQ(srv.err().find("Bind Error"), std::string::npos);
    Table t(key.key());
    ASSERT_TRUE(send_bytes(r, "up"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "up"; }, 10s));
    // Later reporters come through the same socket.
    Fd second(tcp_connect(port));
    ASSERT_TRUE(send_bytes(second, "second"));
    EXPECT_TRUE(srv.wait_stderr("STAT= \"second\" TIME: ", 10s)) << srv.err();
}

TEST(ServerSocketActivation, AHandedSocketThatIsNotTcpEndsTheServer) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (access(activate, X_OK) != 0) CANNOT_RUN() << "systemd-socket-activate is not installed";
    ShmKey key;
    uint16_t port = free_port();
    Process srv(activate, {"systemd-socket-activate", "--datagram", "-l",
                           "127.0.0.1:" + std::to_string(port), BRELLIX_PATH, "-k", key.str()});
    ASSERT_TRUE(srv.wait_stderr("Listening on", 10s)) << srv.err();
    // A datagram wakes the manager, which starts the server on the datagram socket.
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    int status = 0;
    ASSERT_TRUE(srv.wait_exit(10s, &status)) << srv.err();
    EXPECT_TRUE(exited_with(status, 254)) << status;
    EXPECT_NE(
        srv.err().find(": -- LISTEN_FDS: expected one listening TCP socket at descriptor 3\n"),
        std::string::npos)
        << srv.err();
    EXPECT_FALSE(key.exists()) << "it went on to the table";
}

// LISTEN_FDS=0 under this process's LISTEN_PID hands over no socket: the server binds its
// own port and serves it.
TEST(ServerSocketActivation, NoSocketHandedOverListensOnItsOwnPort) {
    ShmKey key;
    uint16_t port = free_port();
    // The shell's pid is the server's once it replaces itself with the server.
    std::string command = "LISTEN_PID=$$ LISTEN_FDS=0 exec " + std::string(BRELLIX_PATH) + " -k " +
                          key.str() + " -p " + std::to_string(port);
    Process srv("/bin/sh", {"sh", "-c", command});
    ASSERT_TRUE(wait_ready(srv)) << srv.err();
    EXPECT_EQ(srv.err().find("LISTEN_"), std::string::npos) << srv.err();
    Fd r(tcp_connect(port));
    ASSERT_GE(r.fd, 0);
    ASSERT_TRUE(send_bytes(r, "own"));
    EXPECT_TRUE(srv.wait_stderr(":> Connect -> [127.0.0.1] STAT= \"own\" TIME: ", 10s))
        << srv.err();
}

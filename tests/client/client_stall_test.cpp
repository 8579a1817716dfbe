// Tests of the reporter's bounds against servers that do not take what it sends: a connect
// that is never answered, a write that finds no room. The tests that fill a connection's
// buffers run where send buffers are small (a namespace of the test's own), so that a few
// values texts fill them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "netns.h"
#include "reporter.h"
#include "sandbox.h"

using namespace support;
using namespace client_test;

namespace {

// The longest values text the reporter sends: a few of them fill small buffers.
const std::string longest_text(values_max, 'x');

// The values texts that go into a connection of one-segment send buffers whose peer takes
// nothing, at most: those that fill the one segment waiting unsent or unacknowledged and, to
// a narrow stand-in, those that its receive window takes as the system makes room in its
// queue over the periods (about seven in all).
constexpr int texts_until_full = 10;

// Runs ip(8) with words; true when it exits with 0.
bool ip(const std::vector<std::string>& words) {
    for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
        if (access(path, X_OK) != 0) continue;
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), words.begin(), words.end());
        Process p(path, argv);
        int status = 0;
        return p.wait_exit(10s, &status) && exited_with(status, 0);
    }
    return false;
}

// Makes the TCP send buffers of the calling thread's network namespace hold one segment.
bool small_send_buffers_here() {
    std::ofstream out("/proc/sys/net/ipv4/tcp_wmem", std::ios::trunc);
    out << "1 1 1";
    return static_cast<bool>(out.flush());
}

}  // namespace

// A stand-in that accepts and never reads: once the buffers are full a write cannot move a
// byte, and the client ends within the bound of that write instead of blocking for ever. The
// writes before fill the buffers, the last of them moving only part of its text, which counts
// as done, as every short write does. The wait allows the texts that fill the buffers, each
// after its pause, and the bound of the write that finds no room.
TEST(ClientStalled, WriteThatCannotProgressEndsTheClient) {
    Sandbox box({"", Sandbox::loopback_only, true});
    if (!box.ok()) CANNOT_RUN() << box.error();
    int s = -1;
    ASSERT_TRUE(box.run_in([&] { s = listen_on("127.0.0.1", 5001, 16, true); }));
    Fd listener(s);
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    auto started = Clock::now();
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "127.0.0.1", "-n", "cpu", "-v", longest_text}));
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    expect_timed_out(*client, "Nwrite", started, texts_until_full * period + stall_bound + slack);
    // What the stand-in holds unread begins with the name and goes on with the text.
    std::string got = read_for(conn, 2s);
    EXPECT_GT(got.size(), 3u);
    EXPECT_EQ(got.substr(0, 3), "cpu");
}

// The bound ends only a write that is held: through the same small buffers and narrow
// stand-in, texts go out whole, one a period, to a stand-in that reads.
TEST(ClientStalled, TextsGoOutWholeThroughSmallBuffers) {
    Sandbox box({"", Sandbox::loopback_only, true});
    if (!box.ok()) CANNOT_RUN() << box.error();
    int s = -1;
    ASSERT_TRUE(box.run_in([&] { s = listen_on("127.0.0.1", 5001, 16, true); }));
    Fd listener(s);
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "127.0.0.1", "-n", "cpu", "-v", longest_text}));
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    std::string want = "cpu" + longest_text + longest_text;
    std::string got = read_for(conn, 2 * period + 15s, want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "not the name and the texts";
    EXPECT_EQ(client->err(), "");
}

// A stand-in that never accepts, its backlog full: the system drops the client's SYNs, and
// the connect fails at the bound, long before the system's own retries run out.
TEST(ClientStalled, ConnectUnansweredWhenTheBacklogIsFull) {
    Fd listener(listen_on("127.0.0.1", 0, 0));
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    uint16_t port = port_of(listener);
    // Connections of the test's own, each made whole, fill the queue.
    Fds fillers;
    ASSERT_TRUE(fill_accept_queue(listener, "127.0.0.1", port, &fillers.fds))
        << fillers.fds.size() << " connections queued";
    auto started = Clock::now();
    Process client(CLIENT_PATH,
                   client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "1"}, port));
    expect_timed_out(client, "connect", started, stall_bound + slack);
}

// A black-holed address: the client's SYNs leave its network namespace and are dropped
// unseen on the other side of the pair, so neither an answer nor a refusal ever comes.
TEST(ClientStalled, ConnectToABlackholedAddressFailsAtTheBound) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    ASSERT_TRUE(net.blackhole(NetnsPair::reporter_side, NetnsPair::server_address));
    auto started = Clock::now();
    auto client = net.start(
        NetnsPair::reporter_side, CLIENT_PATH,
        client_argv({"-h", NetnsPair::server_address, "-p", "PORT", "-n", "cpu", "-v", "1"},
                    free_port()));
    ASSERT_TRUE(client);
    expect_timed_out(*client, "connect", started, stall_bound + slack);
}

// A link lost under a connected client: nothing tells it, its texts pile up in its send
// buffer unacknowledged, and once that is full a write gets no room and ends it within the
// bound. The stand-in on the other side reads whatever arrives.
TEST(ClientStalled, LinkLostUnderAConnectedClientEndsItOnceTheBufferIsFull) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    const char* setting = "/proc/sys/net/ipv4/tcp_wmem";
    std::string own = read_file(setting);
    bool small = false;
    ASSERT_TRUE(net.run_in(NetnsPair::reporter_side, [&] { small = small_send_buffers_here(); }));
    ASSERT_TRUE(small) << "cannot set net.ipv4.tcp_wmem on the reporter's side";
    ASSERT_EQ(read_file(setting), own) << "the setting changed outside the namespace";
    // Segments of one MSS each: else the texts that wait unsent behind the lost link join
    // into one segment as large as offloading allows, tens of kilobytes.
    bool one_segment = false;
    ASSERT_TRUE(net.run_in(NetnsPair::reporter_side, [&] {
        one_segment =
            ip({"link", "set", NetnsPair::device(NetnsPair::reporter_side), "gso_max_segs", "1"});
    }));
    ASSERT_TRUE(one_segment);
    uint16_t port = free_port();
    int s = -1;
    net.run_in(NetnsPair::server_side, [&] { s = listen_on(NetnsPair::server_address, port, 16); });
    Fd listener(s);
    ASSERT_GE(listener.fd, 0);
    auto started = Clock::now();
    auto client = net.start(NetnsPair::reporter_side, CLIENT_PATH,
                            client_argv({"-h", NetnsPair::server_address, "-p", "PORT", "-n", "cpu",
                                         "-v", longest_text},
                                        port));
    ASSERT_TRUE(client);
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    ASSERT_EQ(read_for(conn, 5s, 3), "cpu");
    ASSERT_TRUE(net.link_down(NetnsPair::reporter_side));
    auto cut = Clock::now();
    std::string after = read_for(conn, 1s);
    // Only a cut held up past the first period may find a values text that came before it.
    if (cut < started + period) {
        EXPECT_EQ(after, "") << "bytes crossed a link that is down";
    }
    // The few texts that fill the one segment, each after its pause, and the bound of the
    // write that finds no room.
    expect_timed_out(*client, "Nwrite", cut, 4 * period + stall_bound + slack);
}

// Tests of what the server holds for its peers, on the real binary: bursts of reporters that
// connect first and name themselves later, floods of nameless connections from several
// addresses, the bounds on live workers (also under a process limit), and the rate of the lines
// a flood writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// Whether the server, whose descriptors include `before` others, now holds n connections.
bool holds_connections(pid_t server, int before, int n) {
    return poll_until([&] { return open_descriptors(server, true) >= before + n; }, 20s);
}

}  // namespace

// ---- bursts that name themselves late -----------------------------------------------------

class ServerBursts : public testing::TestWithParam<int> {};

// Reporters behind one address (all of a host's, or many hosts behind a NAT) that connect
// together and send their names only once all are connected: every one is registered, up to
// two connections a name; a third connection under a name that two live workers serve is
// closed before any fork. So a burst of 1,000 over 300 names registers 600 and refuses 400.
TEST_P(ServerBursts, ReportersThatConnectFirstAndNameLaterAllRegister) {
    const int n = GetParam();
    int registered = 0;  // up to two connections of each name
    for (int k = 0; k < stat_max_entries; ++k)
        registered += std::min(2, n / stat_max_entries + (k < n % stat_max_entries ? 1 : 0));
    const int refused = n - registered;
    Server srv;
    const int before = open_descriptors(srv.proc.pid(), true);
    Fds reporters;
    for (int i = 0; i < n; ++i) {
        reporters.fds.push_back(tcp_connect(srv.port));
        ASSERT_GE(reporters.fds.back(), 0) << "connect " << i;
    }
    ASSERT_TRUE(holds_connections(srv.proc.pid(), before, n)) << "not all accepted";
    // More reporters than entries share the names: known names are served as well.
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(send_bytes(reporters.fds[i], "burst-" + std::to_string(i % stat_max_entries)));
    EXPECT_TRUE(logged(srv.proc, ":> Connect", static_cast<size_t>(registered), 30s))
        << occurrences(srv.proc.err(), ":> Connect") << " of " << registered << " registered";
    // Each refusal is told (the first few in lines, the rest in a summary), and its
    // connection is closed.
    EXPECT_TRUE(srv.proc.wait_output(
        [&](const std::string&, const std::string& e) { return name_busy_told(e) >= refused; },
        10s))
        << name_busy_told(srv.proc.err()) << " of " << refused << " refusals told";
    int closed = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            closed = 0;
            for (int r : reporters.fds) closed += closed_by_peer(r) ? 1 : 0;
            return closed >= refused;
        },
        10s));
    EXPECT_EQ(closed, refused);
    // No fork for a refused connection: the server has a worker for each registered one.
    EXPECT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == registered; }, 10s))
        << child_count(srv.proc.pid()) << " children, " << registered << " registered";
    srv.proc.drain();
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), static_cast<size_t>(registered));
    EXPECT_EQ(name_busy_told(srv.proc.err()), refused);
    EXPECT_EQ(nread_told(srv.proc.err()), 0);
    EXPECT_EQ(srv.proc.err().find("fork:"), std::string::npos);
    Table t(srv.key.key());
    EXPECT_EQ(t.count(), std::min(n, stat_max_entries));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServerBursts, testing::Values(100, 300, 1000),
                         [](const testing::TestParamInfo<int>& c) {
                             return "of_" + std::to_string(c.param);
                         });

// ---- the pending set when it is full ------------------------------------------------------

// With a descriptor limit of 128 the server holds 64 nameless connections. Once they are
// held, each new one drops the oldest of the address that holds the most, whoever sent it.
TEST(ServerPendingSet, WhenFullTheAddressHoldingTheMostLosesItsOldest) {
    Server srv({"--nofile=128:128"});
    const int before = open_descriptors(srv.proc.pid(), true);
    Fds quiet, flood, late;
    for (int i = 0; i < 4; ++i) quiet.fds.push_back(tcp_connect_from("127.0.0.3", srv.port));
    for (int i = 0; i < 60; ++i) flood.fds.push_back(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(holds_connections(srv.proc.pid(), before, 64));
    EXPECT_EQ(occurrences(srv.proc.err(), ": Nread"), 0u) << "dropped while there was room";
    // Two more, one from each address, and one from an address of its own.
    late.fds.push_back(tcp_connect_from("127.0.0.3", srv.port));
    late.fds.push_back(tcp_connect_from("127.0.0.4", srv.port));
    late.fds.push_back(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(logged(srv.proc, nread_line(srv.proc.pid()), 3));
    for (int j = 0; j < 3; ++j)
        EXPECT_TRUE(poll_until([&] { return closed_by_peer(flood.fds[j]); }, 5s)) << j;
    for (size_t j = 3; j < flood.fds.size(); ++j) EXPECT_FALSE(closed_by_peer(flood.fds[j])) << j;
    for (int s : quiet.fds) EXPECT_FALSE(closed_by_peer(s));
    for (int s : late.fds) EXPECT_FALSE(closed_by_peer(s));
    // All of them can still name themselves.
    ASSERT_TRUE(send_bytes(quiet.fds[0], "quiet"));
    ASSERT_TRUE(send_bytes(late.fds[1], "late"));
    EXPECT_TRUE(logged(srv.proc, ":> Connect", 2)) << srv.proc.err();
}

// ---- a flood of nameless connections ------------------------------------------------------

// Eight addresses open nameless connections without pause, each holding its newest 300 and
// closing the older ones. Reporters of a ninth address, which send their names 500 ms (and
// once 2 s) after connecting, are all registered; the flood's thousands of dropped
// connections cost a few log lines a second.
TEST(ServerFlood, SlowReportersOfAQuietAddressRegisterDuringAnEightAddressFlood) {
    Server srv({"--nofile=1024:1024"});
    std::vector<std::string> sources;
    for (int a = 0; a < 8; ++a) sources.push_back(loopback(10 + a));
    NamelessFlood flood(sources, srv.port, 300);
    auto start = Clock::now();
    // The flood fills the pending set first.
    EXPECT_TRUE(poll_until([&] { return flood.opened() > 3000; }, 20s)) << flood.opened();
    const std::vector<Millis> delays{500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 2s};
    int registered = 0;
    for (size_t i = 0; i < delays.size(); ++i) {
        Fd r(tcp_connect_from("127.0.0.3", srv.port));
        ASSERT_GE(r.fd, 0);
        std::this_thread::sleep_for(delays[i]);  // the reporter's own pace, not a wait
        std::string name = "quiet-" + std::to_string(i);
        ASSERT_TRUE(send_bytes(r, name));
        if (logged(srv.proc, "STAT= \"" + name + "\" TIME: ", 1, 10s)) ++registered;
    }
    flood.stop();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_EQ(registered, static_cast<int>(delays.size())) << srv.proc.err().substr(0, 4000);
    srv.proc.drain();
    const std::string& log = srv.proc.err();
    // At most five lines a second and a summary of the rest; the first ones still show.
    size_t nread_lines = occurrences(log, ": Nread\n");
    EXPECT_GE(nread_lines, 5u);
    EXPECT_LE(nread_lines, static_cast<size_t>(5 * (seconds + 2)));
    EXPECT_GT(nread_told(log), 1000) << "opened " << flood.opened();
    EXPECT_LE(occurrences(log, "\n"), static_cast<size_t>(12 * (seconds + 2) + 20));
}

// A flood from 4,096 addresses (127.1.0.0/20), each holding one nameless connection at a
// time, against a pending set of 256: alike one by one, the flooding addresses are told apart
// by their /24s, so that reporters of a quiet address, which send their names 200 ms after
// connecting, register while the flood turns the set over many times a second.
TEST(ServerFlood, LateNamingReportersRegisterDuringAFloodFromMoreAddressesThanSlots) {
    Server srv({"--nofile=320:320"});  // 256 pending connections
    std::vector<std::string> sources;
    for (int i = 0; i < 4096; ++i)
        sources.push_back("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    NamelessFlood flood(sources, srv.port, 64, 8);
    EXPECT_TRUE(poll_until([&] { return flood.opened() > 20000; }, 30s)) << flood.opened();
    constexpr int reporters = 20;
    int registered = 0;
    for (int i = 0; i < reporters; ++i) {
        Fd r(tcp_connect_from("127.0.0.3", srv.port));
        ASSERT_GE(r.fd, 0);
        std::this_thread::sleep_for(200ms);  // the reporter's own pace, not a wait
        std::string name = "late-" + std::to_string(i);
        if (send_bytes(r, name) && logged(srv.proc, "STAT= \"" + name + "\" TIME: ", 1, 10s))
            ++registered;
    }
    flood.stop();
    EXPECT_GE(registered, reporters - 2) << srv.proc.err().substr(0, 4000);
    srv.proc.drain();
    EXPECT_GT(nread_told(srv.proc.err()), 1000) << "opened " << flood.opened();
}

// ---- bounds on live workers ---------------------------------------------------------------

// 2,000 connections from one address under 299 names: two workers serve each name, 598 in
// all, the rest are closed before any fork, and a reporter of another address still
// registers the last name and is served. (Without a process limit one address cannot reach
// its worker bound of 1,024 with named connections at all: 300 names take 600 workers.)
TEST(ServerWorkerBound, OneAddressGetsAtMostTwoWorkersANameAndOthersAreStillServed) {
    Server srv;
    Fds flood;
    constexpr int names = stat_max_entries - 1, connections = 2000, workers = 2 * names;
    for (int i = 0; i < connections; ++i) {
        int s = tcp_connect_from("127.0.0.2", srv.port);
        ASSERT_GE(s, 0) << i;
        flood.fds.push_back(s);
        ASSERT_TRUE(send_bytes(s, "flood-" + std::to_string(i % names)));
    }
    ASSERT_TRUE(logged(srv.proc, ":> Connect", workers, 60s)) << srv.proc.err().substr(0, 2000);
    ASSERT_TRUE(logged(srv.proc, ": -- Too many connections for 127.0.0.2 STAT= \"flood-", 1));
    ASSERT_TRUE(srv.proc.wait_output(
        [&](const std::string&, const std::string& e) {
            return name_busy_told(e) >= connections - workers;
        },
        20s))
        << name_busy_told(srv.proc.err()) << " refusals told";
    EXPECT_EQ(child_count(srv.proc.pid()), workers);
    Fd r(tcp_connect_from("127.0.0.3", srv.port));
    ASSERT_TRUE(send_bytes(r, "other"));
    ASSERT_TRUE(logged(srv.proc, "-> [127.0.0.3] STAT= \"other\"", 1, 20s));
    ASSERT_TRUE(send_bytes(r, "served"));
    Table t(srv.key.key());
    EXPECT_TRUE(
        poll_until([&] { return t.active(names) == 1 && t.values(names) == "served"; }, 10s));
    EXPECT_EQ(t.name(names), "other");
    srv.proc.drain();
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), static_cast<size_t>(workers + 1));
    EXPECT_EQ(occurrences(srv.proc.err(), "-> [127.0.0.2] STAT="), static_cast<size_t>(workers));
    EXPECT_EQ(name_busy_told(srv.proc.err()), connections - workers);
    EXPECT_EQ(occurrences(srv.proc.err(), "Too many workers"), 0u);
    EXPECT_EQ(child_count(srv.proc.pid()), workers + 1);
    EXPECT_EQ(srv.proc.err().find("fork:"), std::string::npos);
}

// Under a process limit of 200 the server runs at most 184 workers, one address at most 92,
// so that an address's flood never makes the forks of the others fail. The flood's 150
// names, two connections each, ask for 300 workers.
TEST(ServerWorkerBound, UnderAProcessLimitOneAddressCannotStarveTheOthers) {
    ShmKey key;
    uint16_t port = free_port();
    auto uid = static_cast<uid_t>(300000 + getpid() % 100000);
    BrellixOptions options;
    options.wrapper = as_own_user(uid, {"--nproc=200:200"});
    if (options.wrapper.empty())
        CANNOT_RUN() << "needs root, setpriv and prlimit to run the server as another user";
    auto started = start_brellix(key.key(), port, options);
    ASSERT_TRUE(started);
    Process& srv = *started;
    Fds flood;
    for (int i = 0; i < 300; ++i) {
        int s = tcp_connect_from("127.0.0.2", port);
        ASSERT_GE(s, 0) << i;
        flood.fds.push_back(s);
        ASSERT_TRUE(send_bytes(s, "flood-" + std::to_string(i % 150)));
    }
    ASSERT_TRUE(logged(srv, ":> Connect", 92, 30s)) << srv.err().substr(0, 2000);
    // A loopback peer's key names its local user: this test's own.
    ASSERT_TRUE(logged(srv,
                       ": -- Too many workers for 127.0.0.2 (uid " + std::to_string(getuid()) +
                           "), connection closed",
                       1));
    for (int i = 0; i < 50; ++i) {
        Fd r(tcp_connect_from("127.0.0.3", port));
        ASSERT_TRUE(send_bytes(r, "other-" + std::to_string(i)));
        ASSERT_TRUE(logged(srv, "STAT= \"other-" + std::to_string(i) + "\"", 1, 20s))
            << srv.err().substr(srv.err().size() > 2000 ? srv.err().size() - 2000 : 0);
        // Each stays connected, so its worker stays live.
        flood.fds.push_back(r.fd);
        r.fd = -1;
    }
    srv.drain();
    EXPECT_EQ(occurrences(srv.err(), "-> [127.0.0.2] STAT="), 92u);
    EXPECT_EQ(name_busy_told(srv.err()), 0) << "the per-name bound came first";
    EXPECT_EQ(srv.err().find("fork:"), std::string::npos) << "a fork failed";
    EXPECT_LE(child_count(srv.pid()), 184);
}

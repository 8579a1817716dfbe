// An entry is current while its reporter reports: a connection that says nothing past the
// silence limit no longer keeps an entry current, holds a place under a name or holds an
// entry of a full table; rights removed on SIGHUP end the connections they no longer allow;
// and a worker of an earlier run never touches an entry of the run after it. On the real
// binary, with a silence limit of 2 s so that the waits stay short.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

constexpr const char* silence_seconds = "2";

BrellixOptions with_silence(std::vector<std::string> more = {}) {
    BrellixOptions o;
    o.extra = {"-s", silence_seconds};
    o.extra.insert(o.extra.end(), more.begin(), more.end());
    return o;
}

int index_of(const Table& t, const std::string& name) {
    for (int i = 0; i < stat_max_entries; ++i)
        if (t.name(i) == name) return i;
    return -1;
}

// A connection under name that sends text and waits until the entry shows it current.
int reporting(Server& srv, const Table& t, const std::string& name, const std::string& text,
              const char* source = "127.0.0.1") {
    int s = tcp_connect_from(source, srv.port);
    EXPECT_GE(s, 0);
    EXPECT_TRUE(send_bytes(s, name));
    EXPECT_TRUE(poll_until([&] { return index_of(t, name) >= 0; }, 10s)) << name;
    // The name and the text must arrive as two reads.
    EXPECT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) > 0; }, 10s));
    usleep(200000);
    EXPECT_TRUE(send_bytes(s, text));
    EXPECT_TRUE(poll_until(
        [&] {
            int i = index_of(t, name);
            return i >= 0 && t.active(i) == 1 && t.values(i) == text;
        },
        10s))
        << name;
    return s;
}

}  // namespace

// A squatter connects under a live reporter's name and says nothing; once the reporter ends,
// its last text stops being current within the limit (it stayed current for ever before).
TEST(ServerReporting, ASquattedNameStopsBeingCurrentOnceItsReporterEnds) {
    Server srv(free_port(), with_silence());
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd victim(reporting(srv, t, "victim", "up 1"));
    Fd squatter(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(send_bytes(squatter, "victim"));
    ASSERT_TRUE(connects(srv, 2));
    close(victim.fd);
    victim.fd = -1;
    ASSERT_TRUE(exits(srv, 1));
    EXPECT_EQ(t.active(0), 1) << "the squatter's worker keeps it, within the limit";
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 0; }, 10s)) << "still current";
    EXPECT_EQ(t.values(0), "up 1");
    EXPECT_TRUE(logged(srv.proc, "-- STAT \"victim\" silent for 2 s, no longer current", 1))
        << srv.proc.err();
    // A text of the squatter's own makes it current again: silence ends with the next text.
    ASSERT_TRUE(send_bytes(squatter, "squatted"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "squatted"; }, 10s));
}

// Two silent connections hold a name; the reporter that restarts gets in once they have been
// silent past the limit, displacing the one silent longest, never one that reports.
TEST(ServerReporting, ARestartedReporterDisplacesASilentSquatterButNeverAReporter) {
    Server srv(free_port(), with_silence());
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd first(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(send_bytes(first, "held"));
    ASSERT_TRUE(connects(srv, 1));
    Fd second(tcp_connect_from("127.0.0.3", srv.port));
    ASSERT_TRUE(send_bytes(second, "held"));
    ASSERT_TRUE(connects(srv, 2));
    // Within the limit the name is busy, as before.
    Fd early(tcp_connect_from("127.0.0.1", srv.port));
    ASSERT_TRUE(send_bytes(early, "held"));
    ASSERT_TRUE(poll_until([&] { return closed_by_peer(early); }, 10s));
    EXPECT_TRUE(logged(srv.proc, "-- Too many connections for 127.0.0.1 STAT= \"held\"", 1))
        << srv.proc.err();
    // The second keeps reporting; the first stays silent past the limit.
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(send_bytes(second, "report " + std::to_string(k)));
        usleep(500000);
    }
    Fd restarted(tcp_connect_from("127.0.0.1", srv.port));
    ASSERT_TRUE(send_bytes(restarted, "held"));
    ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.1", "held"), 1)) << srv.proc.err();
    EXPECT_TRUE(logged(srv.proc, "-- Silent connection gives way to 127.0.0.1 STAT= \"held\"", 1));
    // The one displaced is the silent first: reset within a second or so; the second stays.
    EXPECT_TRUE(poll_until([&] { return closed_by_peer(first); }, 10s)) << "squatter kept";
    EXPECT_FALSE(closed_by_peer(second));
    ASSERT_TRUE(send_bytes(second, "still here"));
    EXPECT_TRUE(poll_until([&] { return t.values(0) == "still here" && t.active(0) == 1; }, 10s));
}

// One address holds every entry of the table under names it never reports; past the limit a
// reporter's new name still gets an entry, taken from that address's silent ones.
TEST(ServerReporting, AFullTableOfSilentNamesGivesAnEntryToANewReporter) {
    Server srv(free_port(), with_silence());
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fds held;
    for (int i = 0; i < stat_max_entries; ++i) {
        int s = tcp_connect_from("127.0.0.2", srv.port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_bytes(s, "hold-" + std::to_string(i)));
        held.fds.push_back(s);
    }
    ASSERT_TRUE(poll_until([&] { return t.count() == stat_max_entries; }, 30s));
    ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == stat_max_entries; }, 30s));
    sleep(3);
    for (int k = 0; k < 5; ++k) {
        std::string name = "reporter-" + std::to_string(k);
        Fd r(reporting(srv, t, name, "up"));
        EXPECT_GE(index_of(t, name), 0) << name;
    }
    EXPECT_TRUE(logged(srv.proc, " of silent STAT \"hold-", 1)) << srv.proc.err();
    EXPECT_EQ(occurrences(srv.proc.err(), "### Sorry"), 0u);
}

// After its rule is removed and the server reads the rights again, a connected reporter's
// later texts are not stored and its connection ends; an allowed one goes on.
TEST(ServerReporting, RevokedRightsEndTheConnectionsTheyNoLongerAllow) {
    TempDir dir;
    std::string rights = dir.write("allow", "127.0.0.1 *\n127.0.0.2 *\n");
    Server srv(free_port(), with_silence({"-a", rights}));
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd kept(reporting(srv, t, "kept", "k1", "127.0.0.1"));
    Fd revoked(reporting(srv, t, "revoked", "r1", "127.0.0.2"));
    // An editor's atomic rename.
    ASSERT_EQ(rename(dir.write("allow.new", "127.0.0.1 *\n").c_str(), rights.c_str()), 0);
    srv.proc.signal(SIGHUP);
    ASSERT_TRUE(logged(srv.proc, "-- Rights revoked, connection ended: 127.0.0.2 STAT= \"revoked\"",
                       1))
        << srv.proc.err();
    int r = index_of(t, "revoked");
    EXPECT_TRUE(poll_until([&] { return t.active(r) == 0; }, 10s));
    send_bytes(revoked, "r2");  // may fail once the reset has arrived
    EXPECT_TRUE(poll_until([&] { return closed_by_peer(revoked); }, 10s));
    EXPECT_EQ(t.values(r), "r1");
    EXPECT_EQ(t.active(r), 0);
    ASSERT_TRUE(send_bytes(kept, "k2"));
    int k = index_of(t, "kept");
    EXPECT_TRUE(poll_until([&] { return t.values(k) == "k2" && t.active(k) == 1; }, 10s));
}

// A server started again on the same key registers a name that a worker of the run before
// still serves, at the same index: the old worker stores nothing into the new run's entry,
// is counted by neither run, and its end does not clear the new run's live entry.
TEST(ServerReporting, AWorkerOfAnEarlierRunNeverTouchesTheEntryOfALaterRun) {
    ShmKey key;
    uint16_t port = free_port();
    auto first = start_brellix(key.key(), port);
    ASSERT_TRUE(first);
    Table t(key.key());
    ASSERT_TRUE(t.ok());
    Fd old_conn(tcp_connect_from("127.0.0.1", port));
    ASSERT_TRUE(send_bytes(old_conn, "same"));
    ASSERT_TRUE(logged(*first, ":> Connect", 1));
    first->signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(first->wait_exit(10s, &status));

    uint16_t port2 = free_port();
    auto second = start_brellix(key.key(), port2);
    ASSERT_TRUE(second);
    Fd new_conn(tcp_connect_from("127.0.0.1", port2));
    ASSERT_TRUE(send_bytes(new_conn, "same"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 1 && t.name(0) == "same"; }, 10s));
    ASSERT_TRUE(logged(*second, ":> Connect", 1));
    usleep(200000);
    ASSERT_TRUE(send_bytes(new_conn, "new run"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "new run"; }, 10s));
    // The old worker finds the later run within a second and resets its connection.
    send_bytes(old_conn, "old run");
    EXPECT_TRUE(poll_until([&] { return closed_by_peer(old_conn); }, 10s));
    EXPECT_EQ(t.values(0), "new run");
    EXPECT_EQ(t.active(0), 1);
}

// The attack as it was reported, at the default limit of 30 s and with the real reporter: a
// connection squats a live reporter's name and says nothing; the reporter ends. Its last text
// stops being current within the limit (it stayed current for ever before). A second squatter
// joins, so two hold the name; the reporter, restarted as its unit restarts it (2 s after each
// end), gets back in once the squatters have been silent past the limit, one of them
// displaced (before, it was refused in every run and ended with "Nwrite: Broken pipe").
TEST(ServerReporting, AtTheDefaultLimitTwoSquattersCannotKeepOutARestartedReporter) {
    Server srv;
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const std::string port = std::to_string(srv.port);
    const std::vector<std::string> reporter{"client", "-h", "127.0.0.1", "-p", port,
                                            "-n", "victim", "-v", "up 1"};
    {
        Process victim(CLIENT_PATH, reporter);
        ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "up 1"; }, 30s))
            << srv.proc.err();
        Fd squatter(tcp_connect_from("127.0.0.2", srv.port));
        ASSERT_TRUE(send_bytes(squatter, "victim"));
        ASSERT_TRUE(connects(srv, 2));
        victim.signal(SIGKILL);
        ASSERT_TRUE(exits(srv, 1));
        // The limit counts from the last text, stored before the reporter ended.
        EXPECT_TRUE(poll_until([&] { return t.active(0) == 0; }, 35s)) << "still current";
        EXPECT_EQ(t.values(0), "up 1");

        Fd second(tcp_connect_from("127.0.0.3", srv.port));
        ASSERT_TRUE(send_bytes(second, "victim"));
        ASSERT_TRUE(connects(srv, 3));
        // The reporter restarted as its unit restarts it: again 2 s after every end.
        Process restarted("/bin/sh", {"sh", "-c",
                                      "while :; do '" + std::string(CLIENT_PATH) +
                                          "' -h 127.0.0.1 -p " + port +
                                          " -n victim -v 'up 2' 2>/dev/null; sleep 2; done"});
        // Both squatters are silent past the limit 30 s after their connects; the reporter's
        // next try then gets in and reports 10 s later.
        EXPECT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.1", "victim"), 2, 60s))
            << srv.proc.err();
        EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "up 2"; }, 20s));
        EXPECT_TRUE(logged(srv.proc, "-- Silent connection gives way to 127.0.0.1 STAT= \"victim\"",
                           1));
        EXPECT_TRUE(poll_until([&] { return closed_by_peer(squatter) || closed_by_peer(second); },
                               10s));
    }
}

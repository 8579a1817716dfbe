// Tests of how connections share the status table, on the real binary: a peer that connects
// under a live reporter's name and closes leaves it current; a third connection under a name
// that two live workers serve is refused before any fork; entries whose workers have all
// ended are given to new names, the one idle longest first; a peer that connects in a loop
// has its connect and exit lines summarised while another's stay whole; SIGTERM to every
// process of the server leaves no entry current.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// Registers name from 127.0.0.1 and stores text: the connection, once its entry is current.
int current_reporter(Server& srv, const Table& t, const std::string& name, const std::string& text,
                     size_t connects_before) {
    int s = report(srv, name);
    EXPECT_TRUE(logged(srv.proc, ":> Connect", connects_before + 1)) << srv.proc.err();
    EXPECT_TRUE(send_bytes(s, text));
    EXPECT_TRUE(poll_until(
        [&] {
            for (int i = 0; i < stat_max_entries; ++i)
                if (t.name(i) == name) return t.active(i) == 1 && t.values(i) == text;
            return false;
        },
        10s))
        << name;
    return s;
}

}  // namespace

// ---- a second connection under a live name ------------------------------------------------

// A victim's reporter stays connected and sends a text every 20 ms while another address
// connects under the victim's name and closes, 1,000 times: the newcomer's registration and
// its worker's end leave the entry current, as the victim's worker still serves it. (Where
// the first connection of a name to end cleared its entry, the victim showed down in 98% of
// the readings.)
TEST(ServerSharing, APeerFlappingALiveReportersNameLeavesItCurrent) {
    Server srv;
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd victim(current_reporter(srv, t, "victim", "up 0", 0));
    ASSERT_EQ(t.name(0), "victim");
    std::atomic<bool> stop{false};
    std::atomic<long> readings{0}, current{0}, sent{0};
    std::thread sender([&] {
        for (long k = 1; !stop; ++k) {
            if (!send_bytes(victim, "up " + std::to_string(k))) return;
            sent++;
            std::this_thread::sleep_for(20ms);  // the reporter's own pace
        }
    });
    std::thread sampler([&] {
        while (!stop) {
            readings++;
            if (t.active(0) == 1) current++;
            std::this_thread::sleep_for(100us);
        }
    });
    constexpr int flaps = 1000;
    for (int k = 0; k < flaps; ++k) {
        Fd s(tcp_connect_from("127.0.0.2", srv.port));
        ASSERT_TRUE(send_bytes(s, "victim"));
        // Each flap registers a second worker under the name and ends it.
        ASSERT_TRUE(
            logged(srv.proc, line_of("Connect", "127.0.0.2", "victim"), static_cast<size_t>(k + 1)))
            << srv.proc.err().substr(0, 2000);
        close(s.fd);
        s.fd = -1;
        ASSERT_TRUE(
            logged(srv.proc, line_of("Exit", "127.0.0.2", "victim"), static_cast<size_t>(k + 1)));
    }
    stop = true;
    sender.join();
    sampler.join();
    double fraction = static_cast<double>(current) / static_cast<double>(readings);
    EXPECT_GE(readings, 100) << "too few readings to tell";
    EXPECT_GE(fraction, 0.95) << current << " of " << readings << " readings current";
    // The victim is served still: its next text is stored and current.
    EXPECT_FALSE(closed_by_peer(victim));
    ASSERT_TRUE(send_bytes(victim, "after the flaps"));
    EXPECT_TRUE(
        poll_until([&] { return t.active(0) == 1 && t.values(0) == "after the flaps"; }, 10s));
    EXPECT_EQ(t.count(), 1);
    srv.proc.drain();
    EXPECT_EQ(occurrences(srv.proc.err(), line_of("Exit", "127.0.0.1", "victim")), 0u);
    std::printf("sharing: flaps=%d texts=%ld readings=%ld current=%.4f\n", flaps, sent.load(),
                readings.load(), fraction);
}

// Two connections under one name are both served; a third, while both live, is closed
// before any fork with one line that names its address and the name, and the two keep the
// entry. Once one of them ends, the name has room again.
TEST(ServerSharing, AThirdConnectionUnderAServedNameIsRefusedBeforeAnyFork) {
    Server srv;
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd first(current_reporter(srv, t, "twice", "from the first", 0));
    Fd second(report(srv, "twice"));
    ASSERT_TRUE(connects(srv, 2));
    ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == 2; }, 10s));
    const std::vector<pid_t> workers = child_pids(srv.proc.pid());

    Fd third(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(send_bytes(third, "twice"));
    const std::string refusal = "Brellix-" + std::to_string(srv.proc.pid()) +
                                ": -- Too many connections for 127.0.0.2 STAT= \"twice\"\n";
    ASSERT_TRUE(logged(srv.proc, refusal, 1)) << srv.proc.err();
    EXPECT_TRUE(poll_until([&] { return closed_by_peer(third); }, 10s)) << "third not closed";
    // No process was made for it: the same two workers, no third connect line.
    EXPECT_EQ(child_pids(srv.proc.pid()), workers);
    srv.proc.drain();
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), 2u);
    EXPECT_EQ(t.active(0), 1);
    EXPECT_EQ(t.values(0), "from the first");
    // Both are still served.
    ASSERT_TRUE(send_bytes(second, "from the second"));
    EXPECT_TRUE(
        poll_until([&] { return t.active(0) == 1 && t.values(0) == "from the second"; }, 10s));
    EXPECT_FALSE(closed_by_peer(first));

    // The first ends: the second keeps the entry current, and a new connection fits again.
    close(first.fd);
    first.fd = -1;
    ASSERT_TRUE(exits(srv, 1));
    EXPECT_EQ(t.active(0), 1);
    Fd again(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(send_bytes(again, "twice"));
    ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.2", "twice"), 1)) << srv.proc.err();
    EXPECT_EQ(t.count(), 1);
}

// Four addresses open 1,024 named connections each under a handful of names and hold them,
// which took all 4,096 workers when a name could have any number: now the names take ten
// workers between them, every other connection is refused before any fork, and a reporter
// of a fifth address registers at once.
TEST(ServerSharing, FourAddressesOfNamedConnectionsCannotTakeTheWorkers) {
    Server srv;
    constexpr int addresses = 4, per_address = 1024, names = 5;
    Fds held;
    for (int a = 0; a < addresses; ++a) {
        std::string source = loopback(2 + a);
        for (int k = 0; k < per_address; ++k) {
            int s = tcp_connect_from(source.c_str(), srv.port);
            ASSERT_GE(s, 0) << source << " " << k;
            held.fds.push_back(s);
            ASSERT_TRUE(send_bytes(s, "held-" + std::to_string(k % names)));
        }
    }
    constexpr long refused = addresses * per_address - 2 * names;
    ASSERT_TRUE(srv.proc.wait_output(
        [&](const std::string&, const std::string& e) { return name_busy_told(e) >= refused; },
        30s))
        << name_busy_told(srv.proc.err()) << " of " << refused << " refusals told";
    EXPECT_EQ(child_count(srv.proc.pid()), 2 * names);
    Fd fifth(tcp_connect_from("127.0.0.6", srv.port));
    ASSERT_TRUE(send_bytes(fifth, "fifth-address"));
    EXPECT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.6", "fifth-address"), 1, 10s))
        << srv.proc.err().substr(0, 2000);
    srv.proc.drain();
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), static_cast<size_t>(2 * names + 1));
    EXPECT_EQ(name_busy_told(srv.proc.err()), refused);
}

// ---- entries given back -------------------------------------------------------------------

// Five reporters live (entries 0 to 4) while one address registers 300 names and
// disconnects, its first six names one after another, each ended and collected before the
// next comes, the rest at once as fast as it can. Its last five names find the table full and
// take idle entries.
class ServerAfterAFlood : public testing::Test {
   protected:
    static constexpr int live = 5, alone = 6, flood = 300;
    Server srv;
    Table t{srv.key.key()};
    Fds reporters;

    static std::string flood_name(int k) {
        char name[16];
        std::snprintf(name, sizeof name, "flood-%03d", k);
        return name;
    }
    std::string tail() {
        srv.proc.drain();
        const std::string& e = srv.proc.err();
        return e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
    }
    // The live reporters, then the flood, until every flood worker has ended and been
    // collected.
    void SetUp() override {
        ASSERT_TRUE(t.ok());
        for (int i = 0; i < live; ++i)
            reporters.fds.push_back(current_reporter(srv, t, "live-" + std::to_string(i),
                                                     "live text " + std::to_string(i),
                                                     static_cast<size_t>(i)));
        for (int k = 0; k < alone; ++k) {
            {
                Fd s(tcp_connect_from("127.0.0.2", srv.port));
                ASSERT_TRUE(send_bytes(s, flood_name(k)));
                ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.2", flood_name(k)), 1));
            }
            ASSERT_TRUE(logged(srv.proc, line_of("Exit", "127.0.0.2", flood_name(k)), 1));
            ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == live; }, 10s));
        }
        for (int k = alone; k < flood; ++k) {
            Fd s(tcp_connect_from("127.0.0.2", srv.port));
            ASSERT_TRUE(send_bytes(s, flood_name(k)));
        }
        ASSERT_TRUE(logged(srv.proc, ":> Exit -> [127.0.0.2]", flood, 30s))
            << occurrences(srv.proc.err(), ":> Exit -> [127.0.0.2]") << " flood exits\n"
            << tail();
        ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == live; }, 10s));
        ASSERT_EQ(t.count(), stat_max_entries);
    }
    // The live reporters still hold their entries, current, with their texts.
    void expect_live_kept() {
        for (int i = 0; i < live; ++i) {
            EXPECT_EQ(t.name(i), "live-" + std::to_string(i));
            EXPECT_EQ(t.values(i), "live text " + std::to_string(i));
            EXPECT_EQ(t.active(i), 1) << i;
            EXPECT_FALSE(closed_by_peer(reporters.fds[static_cast<size_t>(i)])) << i;
        }
    }
    int entry_of(const std::string& name) {
        for (int i = 0; i < stat_max_entries; ++i)
            if (t.name(i) == name) return i;
        return -1;
    }
};

// Once the flood has ended, new names register at once, each in an idle entry of the
// flood's, emptied and not current until its first text; the live reporters keep theirs, and
// every entry given is told (in its line or a summary).
TEST_F(ServerAfterAFlood, NewNamesRegisterAtOnceAndLiveReportersKeepTheirEntries) {
    const std::vector<std::string> names{"newcomer", "next", "third"};
    Fds newcomers;
    std::set<int> taken;
    for (const std::string& name : names) {
        newcomers.fds.push_back(tcp_connect_from("127.0.0.3", srv.port));
        ASSERT_TRUE(send_bytes(newcomers.fds.back(), name));
        ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.3", name), 1)) << tail();
        int at = entry_of(name);
        ASSERT_GE(at, live) << name << ": given a live reporter's entry";
        EXPECT_TRUE(taken.insert(at).second) << name << ": given an entry taken just before";
        EXPECT_EQ(t.values(at), "") << "the old name's text stayed";
        EXPECT_EQ(t.active(at), 0) << "current before its first text";
        ASSERT_TRUE(send_bytes(newcomers.fds.back(), "fresh " + name));
        EXPECT_TRUE(
            poll_until([&] { return t.active(at) == 1 && t.values(at) == "fresh " + name; }, 10s));
    }
    EXPECT_EQ(t.count(), stat_max_entries);
    expect_live_kept();
    const long given = flood - (stat_max_entries - live) + static_cast<long>(names.size());
    EXPECT_TRUE(srv.proc.wait_output(
        [&](const std::string&, const std::string& e) {
            return limited_told(e, ": -- Entry ", "Entry") >= given;
        },
        10s))
        << tail();
    srv.proc.drain();
    EXPECT_EQ(limited_told(srv.proc.err(), ": -- Entry ", "Entry"), given);
    EXPECT_EQ(srv.proc.err().find("### Sorry"), std::string::npos);
}

// The entries given are those whose last worker ended longest ago: the flood's last five
// names take its first five entries (idle since before the rest of the flood came), and the
// next new name takes the sixth. The first is logged with both names.
TEST_F(ServerAfterAFlood, NewNamesTakeTheEntriesIdleLongest) {
    const std::regex first_given("Brellix-" + std::to_string(srv.proc.pid()) +
                                 ": -- Entry 5 of idle STAT \"flood-000\" given to "
                                 "\"flood-29[5-9]\"\n");
    EXPECT_TRUE(std::regex_search(srv.proc.err(), first_given)) << tail();
    std::set<std::string> given;
    for (int i = live; i < live + 5; ++i) given.insert(t.name(i));
    EXPECT_EQ(given, (std::set<std::string>{flood_name(295), flood_name(296), flood_name(297),
                                            flood_name(298), flood_name(299)}));
    const int idle_longest = live + 5;
    EXPECT_EQ(t.name(idle_longest), flood_name(5));

    Fd newcomer(tcp_connect_from("127.0.0.3", srv.port));
    ASSERT_TRUE(send_bytes(newcomer, "newcomer"));
    ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.3", "newcomer"), 1)) << tail();
    EXPECT_EQ(t.name(idle_longest), "newcomer") << "given entry " << entry_of("newcomer");
    expect_live_kept();
}

// ---- the log under a flood of connections -------------------------------------------------

// One address connects, names itself and closes from four threads without pause, while
// another reporter connects, sends and closes 20 times once the flood has spent its burst:
// the flood logs its burst of connect and exit lines, then at most its refill rate and one
// summary a second, and every one of its connections is told (logged, counted in a summary,
// or refused); the other's lines are all there, each one whole.
TEST(ServerPeerLog, ALoopingPeerIsSummarisedWhileAnothersLinesStayWhole) {
    Server srv;
    constexpr int threads = 4;
    constexpr long most = 100000;  // a bound in case the calm reporter never finishes
    std::atomic<long> made{0};
    std::atomic<bool> failed{false}, stop{false};
    auto start = Clock::now();
    std::vector<std::thread> flood;
    for (int w = 0; w < threads; ++w)
        flood.emplace_back([&, w] {
            for (int k = 0; !stop && !failed && made < most; ++k) {
                Fd s(tcp_connect_from("127.0.0.2", srv.port));
                if (s.fd < 0 || !send_bytes(s, "loop-" + std::to_string(w * 50 + k % 50))) {
                    std::fprintf(stderr, "flood connection %d: %s\n", k, std::strerror(errno));
                    failed = true;
                    return;
                }
                made++;
            }
        });
    // The flood's threads are stopped and joined however the test ends.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{flood, stop};
    auto log_tail = [&] {
        srv.proc.drain();
        const std::string& e = srv.proc.err();
        return e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
    };
    ASSERT_TRUE(poll_until([&] { return made >= 2000 || failed; }, 60s)) << made;
    constexpr int calm = 20;
    for (int k = 0; k < calm; ++k) {
        ASSERT_FALSE(failed);
        Fd s(tcp_connect_from("127.0.0.3", srv.port));
        ASSERT_TRUE(send_bytes(s, "calm"));
        ASSERT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.3", "calm"),
                           static_cast<size_t>(k + 1), 20s))
            << log_tail();
        ASSERT_TRUE(send_bytes(s, "calm text"));
        close(s.fd);
        s.fd = -1;
        ASSERT_TRUE(
            logged(srv.proc, line_of("Exit", "127.0.0.3", "calm"), static_cast<size_t>(k + 1), 20s))
            << log_tail();
    }
    stop = true;
    for (auto& f : flood) f.join();
    ASSERT_FALSE(failed) << "a flood connection failed\n" << log_tail();
    const long total = made;
    // Every flood connection the server took is told, once the summaries are out. A loaded
    // machine (the sanitizer build) may drop a few from the full accept queue, which the
    // kernel completed towards the flood but the server never saw: up to 1% of them.
    auto flood_told = [](const std::string& e) {
        return static_cast<long>(occurrences(e, ":> Connect -> [127.0.0.2]")) +
               not_logged_told(e, "127.0.0.2") + name_busy_told(e);
    };
    const long least = total - total / 100;
    EXPECT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == 0; }, 20s));
    // Told all, or at least `least` with no summary due any more (one comes a second).
    long told = -1;
    auto changed = Clock::now();
    EXPECT_TRUE(poll_until(
        [&] {
            srv.proc.drain();
            long now = flood_told(srv.proc.err());
            if (now != told) told = now, changed = Clock::now();
            return now == total || (now >= least && Clock::now() - changed > 2s);
        },
        20s))
        << flood_told(srv.proc.err()) << " of " << total << " told";
    // The server's bucket refills for as long as it works through the flood, which on a
    // loaded machine goes on after the flood's last connect: the bounds count up to the time
    // the last of its lines was seen.
    const double seconds = std::chrono::duration<double>(changed - start).count();
    srv.proc.drain();
    const std::string& log = srv.proc.err();
    EXPECT_LE(flood_told(log), total);
    EXPECT_GE(flood_told(log), least);
    long flood_connects = static_cast<long>(occurrences(log, ":> Connect -> [127.0.0.2]"));
    EXPECT_EQ(static_cast<long>(occurrences(log, ":> Exit -> [127.0.0.2]")), flood_connects);
    EXPECT_GE(flood_connects, 1024) << "the burst was not logged whole";
    // The flood's connections are two peers at most: those whose owner the server found (this
    // test's user), and those already closed when it looked, whose user is unknown.
    EXPECT_LE(flood_connects, 2 * (1024 + 20 * (seconds + 2)));
    const std::regex summary("Brellix-" + std::to_string(srv.proc.pid()) +
                             ": -- \\d+ connections of 127\\.0\\.0\\.2" + uid_suffix + " not logged\n");
    long summaries = std::distance(std::sregex_iterator(log.begin(), log.end(), summary),
                                   std::sregex_iterator());
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, 2 * (seconds + 2));  // one a second for each of its two peers
    EXPECT_EQ(not_logged_told(log, "127.0.0.3"), 0);
    // The other peer's lines, each whole: "Brellix-PID:> Connect -> [127.0.0.3] STAT= \"calm\"
    // TIME: Sat Dec 19 01:22:35 2026".
    const std::regex whole(
        "Brellix-\\d+:> (Connect|Exit) -> \\[127\\.0\\.0\\.3\\] STAT= \"calm\" TIME: "
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");
    long calm_lines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("127.0.0.3") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++calm_lines;
    }
    EXPECT_EQ(calm_lines, 2 * calm);
    EXPECT_EQ(occurrences(log, "[127.0.0.3]"), static_cast<size_t>(2 * calm));
    std::printf("peer_log: flood=%ld logged=%ld summaries=%ld seconds=%ld\n", total, flood_connects,
                summaries, static_cast<long>(seconds));
}

// ---- SIGTERM ------------------------------------------------------------------------------

// The ways the processes of the server get SIGTERM: all at once (a service manager stopping
// the unit), the main process first, the workers first.
enum class Stop { all_at_once, main_first, workers_first };

class ServerStop : public testing::TestWithParam<Stop> {};

// Six names current, one of them served by two connections: after SIGTERM to the main
// process and to every worker, each process has ended with its SIGTERM line and no exit
// line, every reporter's connection is closed, and no entry is current.
TEST_P(ServerStop, SigtermToEveryProcessLeavesNoEntryCurrent) {
    Server srv;
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fds reporters;
    for (int i = 0; i < 5; ++i)
        reporters.fds.push_back(current_reporter(srv, t, "term-" + std::to_string(i),
                                                 "text " + std::to_string(i),
                                                 static_cast<size_t>(i)));
    reporters.fds.push_back(current_reporter(srv, t, "shared", "one", 5));
    reporters.fds.push_back(current_reporter(srv, t, "shared", "two", 6));
    ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == 7; }, 10s));
    const std::vector<pid_t> workers = child_pids(srv.proc.pid());
    ASSERT_EQ(workers.size(), 7u);
    const pid_t main_pid = srv.proc.pid();
    int status = 0;
    auto term_workers = [&] {
        for (pid_t w : workers) kill(w, SIGTERM);
    };
    switch (GetParam()) {
        case Stop::all_at_once:
            ASSERT_EQ(kill(-main_pid, SIGTERM), 0);
            break;
        case Stop::main_first:
            srv.proc.signal(SIGTERM);
            ASSERT_TRUE(srv.proc.wait_exit(10s, &status));
            EXPECT_TRUE(exited_with(status, 0));
            // The workers go on serving without it.
            EXPECT_TRUE(send_bytes(reporters.fds[0], "still served"));
            EXPECT_TRUE(
                poll_until([&] { return t.active(0) == 1 && t.values(0) == "still served"; }, 10s));
            term_workers();
            break;
        case Stop::workers_first:
            term_workers();
            // The entries are cleared with the main process still running, and it goes on
            // registering.
            EXPECT_TRUE(poll_until(
                [&] {
                    for (int i = 0; i < t.count(); ++i)
                        if (t.active(i) != 0) return false;
                    return true;
                },
                10s));
            {
                Fd after(report(srv, "after"));
                EXPECT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.1", "after"), 1));
            }
            EXPECT_TRUE(logged(srv.proc, line_of("Exit", "127.0.0.1", "after"), 1));
            srv.proc.signal(SIGTERM);
            break;
    }
    for (pid_t w : workers) EXPECT_TRUE(poll_until([&] { return !running(w); }, 10s)) << w;
    if (GetParam() != Stop::main_first) {
        ASSERT_TRUE(srv.proc.wait_exit(10s, &status));
        EXPECT_TRUE(exited_with(status, 0));
    }
    for (int i = 0; i < t.count(); ++i) EXPECT_EQ(t.active(i), 0) << t.name(i);
    EXPECT_EQ(t.count(), GetParam() == Stop::workers_first ? 7 : 6);
    for (int r : reporters.fds) EXPECT_TRUE(poll_until([&] { return closed_by_peer(r); }, 10s));
    srv.proc.drain();
    const std::string& log = srv.proc.err();
    EXPECT_EQ(occurrences(log, "*** EXIT: got SIGTERM! ***"), workers.size() + 1) << log;
    for (pid_t w : workers)
        EXPECT_EQ(
            occurrences(log, "Brellix-" + std::to_string(w) + ": *** EXIT: got SIGTERM! ***\n"), 1u)
            << w;
    EXPECT_EQ(
        occurrences(log, "Brellix-" + std::to_string(main_pid) + ": *** EXIT: got SIGTERM! ***\n"),
        1u);
    EXPECT_EQ(occurrences(log, ":> Exit -> [127.0.0.1] STAT= \"term-"), 0u);
    EXPECT_EQ(occurrences(log, ":> Exit -> [127.0.0.1] STAT= \"shared\""), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerStop,
                         testing::Values(Stop::all_at_once, Stop::main_first, Stop::workers_first),
                         [](const testing::TestParamInfo<Stop>& c) {
                             switch (c.param) {
                                 case Stop::all_at_once:
                                     return "all_at_once";
                                 case Stop::main_first:
                                     return "main_first";
                                 case Stop::workers_first:
                                     return "workers_first";
                             }
                             return "unknown";
                         });

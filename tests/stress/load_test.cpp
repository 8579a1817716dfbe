// Load tests of the real programs over loopback: many short reporter connections one after
// another under 300 names, and a crowd of reporters at once. Each prints one "stress:"
// summary line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>

#include "harness.h"
#include "stress_support.h"

using namespace support;
using namespace stress;

TEST(Cycles, TwentyThousandCyclesOver300NamesLoseNothing) {
    Server srv(free_port(), stress_options());
    ASSERT_TRUE(srv.proc.pid() > 0);
    const pid_t main_pid = srv.proc.pid();
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const long total = 20000L * scale();
    const double start = now_seconds();
    // A printer ticking without pause shows nothing but whole texts, each under its own name.
    Process printer(MORVENTIL_PATH, {"Morventil", srv.key.str(), "0"}, stdout_piped);
    PrinterCheck shown(printer.stdout_fd(), [](std::string_view line) {
        auto blank = line.find(' ');
        if (blank == line.npos) return false;
        std::string name(line.substr(0, blank));
        auto hash = line.find(" #", blank);
        if (name.size() != 6 || name.rfind("cyc", 0) != 0 || hash == line.npos) return false;
        long seq = std::atol(std::string(line.substr(hash + 2)).c_str());
        return line.substr(blank + 1) == cycle_text(name, seq);
    });

    // One round over every name first, so that the baseline holds whatever the main
    // process keeps once it has served.
    CycleRun warm({.prefix = "cyc", .names = 300, .cycles = 300, .port = srv.port});
    run_cycles(warm, log);
    ASSERT_FALSE(warm.failed) << warm.first_error << "\n" << log.snapshot().tail;
    ASSERT_TRUE(settle_exits(log, 300));
    // Measured with no worker left: a living worker shares the main process's pages.
    ASSERT_TRUE(poll_until([&] { return child_count(main_pid) == 0; }, 10s));
    const int fds_before = open_descriptors(main_pid);
    const long rss_before = rss_kib(main_pid);
    const long dirty_before = private_dirty_kib(main_pid);

    CycleRun run({.prefix = "cyc", .names = 300, .cycles = total - 300, .port = srv.port});
    run_cycles(run, log);
    ASSERT_FALSE(run.failed) << run.first_error << "\n" << log.snapshot().tail;
    ASSERT_TRUE(settle_exits(log, total)) << log.snapshot().tail;

    EXPECT_TRUE(poll_until([&] { return child_count(main_pid) == 0; }, 10s))
        << child_count(main_pid) << " workers left, " << zombie_children(main_pid) << " zombies";
    // Descriptors are released once the last worker's end has been collected.
    EXPECT_TRUE(poll_until([&] { return open_descriptors(main_pid) == fds_before; }, 10s))
        << open_descriptors(main_pid) << " descriptors, " << fds_before << " before";
    // A few pages of slack for the stack and the allocator's housekeeping; a leak of even
    // 64 bytes per cycle would show as more than a megabyte. On a busy machine a single
    // reading has been seen to count hundreds of kB more as private for a moment, with VmRSS
    // unchanged, so the bound is polled: a leak stays, a passing count does not.
    long rss_after = 0, dirty_after = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            rss_after = rss_kib(main_pid);
            dirty_after = private_dirty_kib(main_pid);
            return rss_after <= rss_before + 512 && dirty_after <= dirty_before + 512;
        },
        10s))
        << "VmRSS kiB " << rss_before << " -> " << rss_after << ", Private_Dirty kiB "
        << dirty_before << " -> " << dirty_after;
    int lost = expect_table_after(t, run);
    shown.finish(10s);
    EXPECT_EQ(shown.bad(), 0) << "first: " << shown.first_bad();
    EXPECT_FALSE(printer.ended());
    LogCounts c = log.snapshot();
    EXPECT_EQ(c.connects, total);
    EXPECT_EQ(c.exits, total);
    EXPECT_EQ(c.nread, 0);
    EXPECT_EQ(c.sorry, 0);
    EXPECT_EQ(c.not_logged, 0) << "an address went beyond its log burst";
    EXPECT_EQ(c.name_busy, 0);
    std::printf(
        "stress: cycles=%ld names=300 threads=%d seconds=%.1f lost=%d zombies=%d fds=%d->%d "
        "rss_kib=%ld->%ld private_dirty_kib=%ld->%ld printer_ticks=%ld lines=%ld "
        "mixed_or_foreign=%ld\n",
        total, run.plan.threads, now_seconds() - start, lost, zombie_children(main_pid), fds_before,
        open_descriptors(main_pid), rss_before, rss_after, dirty_before, dirty_after, shown.ticks(),
        shown.lines(), shown.bad());
}

TEST(Cycles, ThreeHundredReportersConnectingAtOnceAreAllCurrent) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const double start = now_seconds();
    std::vector<std::unique_ptr<Process>> crowd(stat_max_entries);
    auto start_reporter = [&](int i) {
        std::string n = std::to_string(i);
        crowd[static_cast<std::size_t>(i)] = std::make_unique<Process>(
            CLIENT_PATH,
            std::vector<std::string>{"client", "-h", "127.0.0.1", "-p", std::to_string(srv.port),
                                     "-n", "crowd-" + n, "-v", "load " + n},
            output_discarded);
    };
    for (int i = 0; i < stat_max_entries; ++i) start_reporter(i);
    // `client` binds port 0 before it connects. While other tests beside this one have just
    // closed tens of thousands of connections, their TIME_WAIT can hold every port of the
    // ephemeral range for a moment, and a reporter then ends at its bind, before it ever
    // reaches the server. Such a reporter is started again (at most 3 times); the count says
    // how often it happened.
    int restarted = 0;
    auto all_connected = [&] {
        LogCounts c = log.snapshot();
        for (int i = 0; i < stat_max_entries && restarted < 3 * stat_max_entries; ++i) {
            if (!crowd[static_cast<std::size_t>(i)]->ended()) continue;
            auto it = c.by_name.find("crowd-" + std::to_string(i));
            if (it != c.by_name.end() && it->second.connects > 0) continue;
            start_reporter(i);
            ++restarted;
        }
        return c.connects >= stat_max_entries;
    };
    // The reporters send their first text 10 seconds after connecting.
    ASSERT_TRUE(poll_until(all_connected, 30s))
        << log.snapshot().connects << " connect lines, " << restarted << " reporters restarted\n"
        << log.snapshot().tail;
    auto all_current = [&] {
        if (t.count() != stat_max_entries) return false;
        for (int i = 0; i < stat_max_entries; ++i)
            if (t.active(i) != 1) return false;
        return true;
    };
    ASSERT_TRUE(poll_until(all_current, 40s)) << "count " << t.count();
    // And a printer shows them all in one tick, each with its own text.
    Process printer(MORVENTIL_PATH, {"Morventil", srv.key.str(), "0"}, stdout_piped);
    PrinterCheck shown(printer.stdout_fd(), [](std::string_view line) {
        return line.starts_with("crowd-") && line.find(' ') != line.npos &&
               line.substr(line.find(' ') + 1) ==
                   "load " + std::string(line.substr(6, line.find(' ') - 6));
    });
    EXPECT_TRUE(poll_until([&] { return shown.most_in_a_tick() == stat_max_entries; }, 10s))
        << shown.most_in_a_tick() << " lines in a tick at most";
    shown.finish(10s);
    EXPECT_EQ(shown.bad(), 0) << "first: " << shown.first_bad();
    std::set<std::string> names;
    for (int i = 0; i < stat_max_entries; ++i) {
        std::string name = t.name(i);
        ASSERT_EQ(name.rfind("crowd-", 0), 0u) << name;
        EXPECT_EQ(t.values(i), "load " + name.substr(6));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 300u);
    int alive = 0;
    for (auto& c : crowd) alive += c->ended() ? 0 : 1;
    EXPECT_EQ(alive, stat_max_entries);
    LogCounts c = log.snapshot();
    EXPECT_EQ(c.connects, stat_max_entries);
    EXPECT_EQ(c.nread + c.sorry, 0);
    std::printf(
        "stress: reporters_at_once=300 current=%d printed_in_one_tick=%ld seconds=%.1f "
        "restarted_before_connecting=%d\n",
        alive, shown.most_in_a_tick(), now_seconds() - start, restarted);
}

// Connections that end by a reset at every step of the conversation.

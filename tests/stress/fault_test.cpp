// Fault tests of the real programs over loopback: connection resets, killed workers, a killed
// and restarted main process, a stopped and continued server, silent peers, floods of other
// addresses. Each prints one "stress:" summary line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "harness.h"
#include "stress_support.h"

using namespace support;
using namespace stress;

TEST(Faults, ConnectionResetsAtEveryStep) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    enum When { before_name, with_name, after_registration, after_values, kinds };
    const long total = 2000L * scale();
    // Name i % 150 is used by thread i % 15 alone, so that its connect lines count its own
    // connections; its connections come from addresses of its own, each within its log burst.
    // A connection reset right after its name may or may not be registered (the reset can
    // beat the server's read), so it names itself apart ("w" added): the connect lines of a
    // name the test waits on are only of connections that register. Before such a connection
    // the name's earlier workers have logged their exit, since the server serves a name by
    // two live workers at most and refuses a third: on a loaded machine the worker of a reset
    // connection may not have run yet when the next connection's name comes.
    const int threads = 15;
    std::atomic<long> resets{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            for (long i = w; i < total && !failed; i += threads) {
                When when = static_cast<When>(i % kinds);
                std::string name = "rst" + std::to_string(i % 150) + (when == with_name ? "w" : "");
                if (when >= after_registration &&
                    !log.wait(
                        [&](const LogCounts& c) {
                            auto it = c.by_name.find(name);
                            return it == c.by_name.end() || it->second.exits >= it->second.connects;
                        },
                        30s)) {
                    failed = true;
                    ADD_FAILURE() << "earlier workers of " << name << " did not end (" << i << ")\n"
                                  << log.snapshot().tail;
                    return;
                }
                long want = log.name(name).connects + 1;
                int s = tcp_connect_from(spread_source(static_cast<int>(i % 150), i / 150).c_str(),
                                         srv.port);
                if (s < 0) {
                    failed = true;
                    ADD_FAILURE() << "connect failed at " << i;
                    return;
                }
                if (when != before_name) send_bytes(s, name);
                if (when >= after_registration) {
                    if (!log.wait(
                            [&](const LogCounts& c) {
                                auto it = c.by_name.find(name);
                                return it != c.by_name.end() && it->second.connects >= want;
                            },
                            30s)) {
                        failed = true;
                        ADD_FAILURE() << "no connect line for " << name << " (" << i << ")\n"
                                      << log.snapshot().tail;
                    }
                }
                if (when == after_values) send_bytes(s, "about to vanish " + std::to_string(i));
                close_with_reset(s);
                resets++;
            }
        });
    }
    for (auto& w : workers) w.join();
    ASSERT_FALSE(failed);
    // Every registered connection's worker ends, and nothing is left current.
    ASSERT_TRUE(log.wait([](const LogCounts& c) { return c.exits >= c.connects; }, 30s))
        << log.snapshot().tail;
    EXPECT_TRUE(poll_until([&] { return none_current(t); }, 10s));
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s));
    // The server goes on registering.
    Fd s(tcp_connect(srv.port));
    ASSERT_TRUE(send_bytes(s, "after-resets"));
    ASSERT_TRUE(
        log.wait([](const LogCounts& c) { return c.by_name.count("after-resets") > 0; }, 10s));
    ASSERT_TRUE(send_bytes(s, "fine"));
    ASSERT_TRUE(poll_until(
        [&] {
            int i = entry_of(t, "after-resets");
            return i >= 0 && t.active(i) == 1 && t.values(i) == "fine";
        },
        10s));
    LogCounts c = log.snapshot();
    EXPECT_EQ(c.not_logged, 0) << "an address went beyond its log burst";
    std::printf("stress: resets=%ld registered=%ld dropped_before_name=%ld server_alive=1\n",
                resets.load(), c.connects, c.nread);
}

// Workers ended by a signal other than SIGTERM leave no entry current, and only their own.
TEST(Faults, KilledWorkersLeaveNoEntryCurrent) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const int victims = 50;
    const int rounds = 2 * scale();
    const int signals[] = {SIGKILL, SIGHUP, SIGUSR1, SIGINT};
    Fd keeper(tcp_connect(srv.port));
    ASSERT_TRUE(send_bytes(keeper, "keeper"));
    ASSERT_TRUE(log.wait([](const LogCounts& c) { return c.by_name.count("keeper") > 0; }, 10s));
    ASSERT_TRUE(send_bytes(keeper, "still here"));
    int killed = 0, left_current = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Fd>> conns;
        for (int v = 0; v < victims; ++v) {
            std::string name = "victim" + std::to_string(v);
            long want = log.name(name).connects + 1;
            conns.push_back(std::make_unique<Fd>(tcp_connect(srv.port)));
            ASSERT_TRUE(send_bytes(*conns.back(), name));
            ASSERT_TRUE(log.wait(
                [&](const LogCounts& c) {
                    auto it = c.by_name.find(name);
                    return it != c.by_name.end() && it->second.connects >= want;
                },
                10s));
            ASSERT_TRUE(send_bytes(*conns.back(), "alive " + std::to_string(round)));
        }
        ASSERT_TRUE(poll_until(
            [&] {
                for (int v = 1; v <= victims; ++v)
                    if (t.active(v) != 1) return false;
                return true;
            },
            10s));
        // All at once.
        for (int v = 0; v < victims; ++v) {
            pid_t worker = log.name("victim" + std::to_string(v)).last_worker;
            ASSERT_GT(worker, 0);
            ASSERT_EQ(kill(worker, signals[(v + round) % 4]), 0);
            ++killed;
        }
        EXPECT_TRUE(poll_until(
            [&] {
                for (int v = 1; v <= victims; ++v)
                    if (t.active(v) != 0) return false;
                return true;
            },
            10s))
            << "a killed worker's entry is still current";
        for (int v = 1; v <= victims; ++v) left_current += t.active(v) != 0 ? 1 : 0;
        EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s));
        EXPECT_EQ(t.active(0), 1);
        EXPECT_EQ(t.values(0), "still here");
        EXPECT_EQ(t.name(0), "keeper");
    }
    EXPECT_EQ(t.count(), victims + 1);
    std::printf("stress: workers_killed=%d entries_left_current=%d\n", killed, left_current);
}

// Workers killed one after another while a burst of reporters runs: each killed worker's
// entry stops being current, and the burst loses nothing.
TEST(Faults, WorkersKilledDuringABurst) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    constexpr int victims = 20;
    const long total = 10000L * scale();
    CycleRun run({.prefix = "live", .names = 200, .cycles = total, .port = srv.port});
    std::atomic<bool> done{false};
    std::atomic<int> killed{0}, left_current{0};
    std::thread killing([&] {
        auto give_up = Clock::now() + 5min;
        for (long k = 0; k < 1'000'000 && !done && Clock::now() < give_up; ++k) {
            std::string name = "kill" + std::to_string(k % victims);
            long want = log.name(name).connects + 1;
            // Addresses apart from the burst's, each within its log burst.
            Fd s(tcp_connect_from(
                spread_source(1000 + static_cast<int>(k % victims), k / victims).c_str(),
                srv.port));
            if (s.fd < 0 || !send_bytes(s, name)) return;
            if (!log.wait(
                    [&](const LogCounts& c) {
                        auto it = c.by_name.find(name);
                        return it != c.by_name.end() && it->second.connects >= want;
                    },
                    30s))
                return;
            int i = entry_of(t, name);
            if (i < 0 || !send_bytes(s, "doomed " + std::to_string(k))) return;
            if (!poll_until([&] { return t.active(i) == 1; }, 10s)) return;
            kill(log.name(name).last_worker, SIGKILL);
            killed++;
            if (!poll_until([&] { return t.active(i) == 0; }, 10s)) left_current++;
        }
    });
    run_cycles(run, log);
    done = true;
    killing.join();
    ASSERT_FALSE(run.failed) << run.first_error << "\n" << log.snapshot().tail;
    EXPECT_GT(killed, 0);
    EXPECT_EQ(left_current, 0) << "killed workers' entries left current";
    ASSERT_TRUE(
        poll_until([&] { return none_current(t) && child_count(srv.proc.pid()) == 0; }, 30s));
    int victim_entries = 0;
    for (int i = 0; i < std::clamp(t.count(), 0, stat_max_entries); ++i)
        victim_entries += t.name(i).rfind("kill", 0) == 0 ? 1 : 0;
    EXPECT_LE(victim_entries, victims);
    int lost = expect_table_after(t, run, "kill", victim_entries);
    EXPECT_EQ(log.snapshot().not_logged, 0) << "an address went beyond its log burst";
    std::printf(
        "stress: workers_killed_during_burst=%d entries_left_current=%d cycles=%ld lost=%d\n",
        killed.load(), left_current.load(), total, lost);
}

// The main process killed during a burst is started again by hand; it binds at once while
// the old workers still hold connections on the port, serves again, and the old workers
// write nothing into the new table.
TEST(Faults, KilledMainProcessIsRestartedAndServesAgain) {
    const int restarts = 2 * scale();
    Server first;
    const key_t key = first.key.key();
    const uint16_t port = first.port;
    // Every server started here stays owned until the end, so that its group (the old
    // workers too) is ended when the test ends.
    std::vector<std::unique_ptr<Process>> restarted;
    Process* serving = &first.proc;
    auto log = std::make_unique<LogWatch>(*serving);
    long cycles = 0;
    int foreign = 0, served_again = 0;
    for (int r = 0; r < restarts; ++r) {
        // Reporters current under the server about to be killed.
        std::vector<std::unique_ptr<Fd>> old_reporters;
        for (int i = 0; i < 5; ++i) {
            std::string name = "old" + std::to_string(r) + "-" + std::to_string(i);
            old_reporters.push_back(std::make_unique<Fd>(tcp_connect(port)));
            ASSERT_TRUE(send_bytes(*old_reporters.back(), name));
            ASSERT_TRUE(
                log->wait([&](const LogCounts& c) { return c.by_name.count(name) > 0; }, 10s))
                << log->snapshot().tail;
            ASSERT_TRUE(send_bytes(*old_reporters.back(), "before the kill"));
        }
        // A burst that the kill cuts short.
        std::atomic<bool> stop{false};
        CycleRun burst({.prefix = "k" + std::to_string(r) + "-",
                        .names = 100,
                        .cycles = 100000,
                        .threads = 8,
                        .port = port,
                        .step_timeout = 10s});
        std::thread bursting([&] { run_cycles(burst, *log, &stop); });
        bool busy = poll_until([&] { return burst.done >= 200 || burst.failed; }, 30s);
        serving->signal(SIGKILL);
        stop = true;
        bursting.join();
        ASSERT_TRUE(busy && !burst.failed) << burst.first_error;
        cycles += burst.done;
        log.reset();
        int status = 0;
        ASSERT_TRUE(serving->wait_exit(10s, &status));
        ASSERT_TRUE(WIFSIGNALED(status));

        // A worker forked in the last instant before the kill holds the listening socket until
        // its first step closes it; on a busy machine that can outlast the new server's first
        // bind, which then waits its 30 seconds once. Without address reuse no bind would
        // succeed at all while the old workers keep their reporters' connections.
        BrellixOptions slow_bind = stress_options();
        slow_bind.ready_within = 40s;
        std::optional<Process> again = start_brellix(key, port, slow_bind);
        ASSERT_TRUE(again);
        restarted.push_back(std::make_unique<Process>(std::move(*again)));
        serving = restarted.back().get();
        EXPECT_LE(occurrences(serving->err(), "Bind Error"), 1u) << serving->err();
        log = std::make_unique<LogWatch>(*serving);

        // 150 names, so that the next round's reporters and burst (105 names) still fit
        // into this server's table.
        CycleRun after(
            {.prefix = "n" + std::to_string(r) + "-", .names = 150, .cycles = 1500, .port = port});
        run_cycles(after, *log);
        ASSERT_FALSE(after.failed) << after.first_error << "\n" << log->snapshot().tail;
        ASSERT_TRUE(settle_exits(*log, 1500));
        cycles += after.done;
        // The old reporters go on sending. Their entries went with the old table: each old
        // worker finds its entry no longer its own and ends, closing its connection.
        for (auto& s : old_reporters) send_bytes(*s, "from a dead server's worker");
        auto deadline = Clock::now() + 10s;
        for (auto& s : old_reporters)
            EXPECT_TRUE(closed_within(*s, Millis(remaining_ms(deadline))))
                << "an old worker still serves";
        Table t(key);
        ASSERT_TRUE(t.ok());
        foreign += expect_table_after(t, after);
        EXPECT_EQ(log->snapshot().not_logged, 0) << "an address went beyond its log burst";
        ++served_again;
    }
    std::printf(
        "stress: main_process_kills=%d served_again=%d cycles=%ld entries_lost_or_foreign=%d\n",
        restarts, served_again, cycles, foreign);
}

// Peers on other loopback addresses that connect and say nothing, opened again as soon as
// the server drops them, while a burst of reporters runs: the reporters are registered all
// the same, each well within the name time limit.
TEST(Faults, SilentPeersDoNotHoldBackABurst) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const char* const addresses[] = {"127.0.0.2", "127.0.0.3"};
    constexpr int per_address = 10;
    std::atomic<bool> done{false};
    std::atomic<long> silent_opened{0};
    std::thread silent([&] {
        std::vector<std::unique_ptr<Fd>> held;
        auto give_up = Clock::now() + 5min;
        for (int sweep = 0; sweep < 100000 && !done && Clock::now() < give_up; ++sweep) {
            // Keeps per_address open from each address, replacing those the server dropped.
            held.erase(std::remove_if(held.begin(), held.end(),
                                      [](const std::unique_ptr<Fd>& f) {
                                          return f->fd < 0 || closed_by_peer(*f);
                                      }),
                       held.end());
            for (const char* from : addresses) {
                while (held.size() < std::size(addresses) * per_address) {
                    held.push_back(std::make_unique<Fd>(tcp_connect_from(from, srv.port)));
                    if (held.back()->fd < 0) break;
                    silent_opened++;
                    if (held.size() % per_address == 0) break;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Let the silent peers take their places before the burst.
    poll_until([&] { return silent_opened >= 2 * per_address; }, 10s);
    // The burst goes on until the server has dropped every first silent peer at its deadline
    // and the new ones have taken their places, and for its cycles at least. A server that
    // reads one name at a time keeps a reporter queued behind 20 silent peers for 100
    // seconds; a step of this run fails after 20.
    const long least = 3000L * scale();
    const long silent_total = static_cast<long>(std::size(addresses)) * per_address;
    std::atomic<bool> stop{false};
    CycleRun run({.prefix = "quiet",
                  .names = 300,
                  .cycles = 1'000'000'000L,
                  .port = srv.port,
                  .step_timeout = 20s});
    const double start = now_seconds();
    std::thread bursting([&] { run_cycles(run, log, &stop); });
    poll_until(
        [&] { return run.failed || (run.done >= least && silent_opened >= 2 * silent_total); },
        60s);
    stop = true;
    bursting.join();
    done = true;
    silent.join();
    ASSERT_FALSE(run.failed) << run.first_error << "\n" << log.snapshot().tail;
    EXPECT_GE(silent_opened, 2 * silent_total) << "the silent peers were not dropped";
    ASSERT_TRUE(settle_exits(log, run.done));
    // Names that no cycle reached keep no entry; the run reaches all 300 in its first round.
    ASSERT_GE(run.done, 300);
    int lost = expect_table_after(t, run);
    EXPECT_EQ(log.snapshot().not_logged, 0) << "an address went beyond its log burst";
    std::printf("stress: silent_peers=%ld cycles=%ld lost=%d seconds=%.1f\n", silent_opened.load(),
                run.done.load(), lost, now_seconds() - start);
}

// SIGSTOP of the whole server (main process and workers) in the middle of a burst; once it
// is continued every reporter is registered and every last text stored.
TEST(Faults, StoppedAndContinuedServerRegistersEveryone) {
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    const long total = 4000L * scale();
    CycleRun run({.prefix = "stp", .names = 300, .cycles = total, .port = srv.port});
    std::thread bursting([&] { run_cycles(run, log); });
    int stops = 0;
    for (long at = total / 5; at < total && !run.failed; at += total / 5) {
        if (!poll_until([&] { return run.done >= at || run.failed; }, 60s)) break;
        long connected = run.connected;
        kill(-srv.proc.pid(), SIGSTOP);
        ++stops;
        // Connections pile up in the listening queue while the server is stopped.
        poll_until([&] { return run.connected >= connected + run.plan.threads / 2; }, 3s);
        kill(-srv.proc.pid(), SIGCONT);
    }
    bursting.join();
    ASSERT_FALSE(run.failed) << run.first_error << "\n" << log.snapshot().tail;
    ASSERT_TRUE(settle_exits(log, total));
    int lost = expect_table_after(t, run);
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s));
    EXPECT_EQ(log.snapshot().nread, 0);
    EXPECT_EQ(log.snapshot().not_logged, 0) << "an address went beyond its log burst";
    std::printf("stress: stops=%d cycles=%ld lost=%d\n", stops, total, lost);
}

// A burst of cycles from addresses of its own while eight other addresses open nameless
// connections without pause (more than the server, under a descriptor limit of 1024, can
// hold) and a ninth holds 1,500 connections under 50 known names (30 for each name, where
// two live workers may serve a name). The burst loses nothing, the floods cost only their own
// connections (the known ones are refused before any fork), and the log stays a few lines a
// second.
TEST(Faults, FloodsOfOtherAddressesCostABurstNothing) {
    Server srv(free_port(), stress_options({"--nofile=1024:1024"}));
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    std::vector<std::string> sources;
    for (int a = 1; a <= 8; ++a) sources.push_back("127.0.1." + std::to_string(a));
    NamelessFlood flood(sources, srv.port, 300);
    std::vector<std::unique_ptr<Fd>> known;
    constexpr int flood_names = 50, flood_workers_most = 2 * flood_names;
    for (int i = 0; i < 1500; ++i) {
        known.push_back(std::make_unique<Fd>(tcp_connect_from("127.0.2.1", srv.port)));
        if (known.back()->fd >= 0)
            send_bytes(*known.back(), "flood-" + std::to_string(i % flood_names));
    }
    ASSERT_TRUE(log.wait(
        [](const LogCounts& c) {
            return c.connects >= flood_workers_most && c.name_busy >= 1500 - flood_workers_most;
        },
        60s))
        << log.snapshot().connects << " connect lines, " << log.snapshot().name_busy << " refused\n"
        << log.snapshot().tail;
    const long total = 3000L * scale();
    CycleRun run(
        {.prefix = "calm", .names = 250, .cycles = total, .port = srv.port, .step_timeout = 20s});
    const double start = now_seconds();
    int most_workers = 0;
    std::thread bursting([&] { run_cycles(run, log); });
    poll_until(
        [&] {
            most_workers = std::max(most_workers, child_count(srv.proc.pid()));
            return run.done >= total || run.failed;
        },
        120s, 100ms);
    bursting.join();
    double seconds = now_seconds() - start;
    flood.stop();
    known.clear();
    ASSERT_FALSE(run.failed) << run.first_error << "\n" << log.snapshot().tail;
    ASSERT_TRUE(settle_exits(log, total + flood_workers_most));
    int lost = expect_table_after(t, run, "flood-", flood_names);
    LogCounts c = log.snapshot();
    // Two workers for each flooding name, never the 30 it asked for, and every other of its
    // connections refused before a fork; beside them the burst's own, one a name at most
    // (and those ended but not yet collected).
    long flood_workers = 0;
    for (const auto& [name, n] : c.by_name) {
        if (name.rfind("flood-", 0) != 0) continue;
        flood_workers += n.connects;
        EXPECT_EQ(n.connects, 2) << name;
    }
    EXPECT_EQ(flood_workers, flood_workers_most);
    EXPECT_EQ(c.name_busy, 1500 - flood_workers_most);
    EXPECT_LE(most_workers, flood_workers_most + run.plan.names + run.plan.threads);
    EXPECT_GT(c.nread, 1000);
    EXPECT_EQ(c.not_logged, 0) << "an address went beyond its log burst";
    std::printf(
        "stress: flood_nameless=%ld flood_known=1500 flood_known_refused=%ld workers_at_most=%d "
        "cycles=%ld lost=%d nread_told=%ld seconds=%.1f\n",
        flood.opened(), c.name_busy, most_workers, total, lost, c.nread, seconds);
}

#include "stress_support.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace stress {

using support::Clock;

// Unset, non-numeric and negative values all give 1, and 5000 gives 1000. The range is applied
// while the value is still a long, so the cast to int cannot overflow.
int scale() {
    const char* s = std::getenv("STRESS_SCALE");
    if (s == nullptr) return 1;
    long v = std::strtol(s, nullptr, 10);
    return v < 1 ? 1 : v > 1000 ? 1000 : static_cast<int>(v);
}

support::BrellixOptions stress_options(const std::vector<std::string>& prlimit_options) {
    support::BrellixOptions o = support::unbounded_connect_lines();
    if (!prlimit_options.empty()) {
        o.wrapper = {"/usr/bin/prlimit"};
        o.wrapper.insert(o.wrapper.end(), prlimit_options.begin(), prlimit_options.end());
    }
    return o;
}

// ---- LogWatch -----------------------------------------------------------------------------

LogWatch::LogWatch(support::Process& proc) : proc_(proc), thread_([this] { run(); }) {}

// The flag must be set before the join, or the join would last until run() reaches its own time
// bound. After the join nothing parses any more, so counts_ is read without the lock.
LogWatch::~LogWatch() {
    stop_ = true;
    thread_.join();
    if (counts_.sanitizer > 0)
        ADD_FAILURE() << "sanitizer report in the server's log:\n" << counts_.tail;
}

// Uses the wait_output predicate as a tap on the log: it takes in new text as a side effect and
// returns true only on stop, so an ordinary wait is expected to last its whole slice.
void LogWatch::run() {
    // The watch lasts as long as its test; the bound is only a guard against a lost stop.
    auto give_up = Clock::now() + 30min;
    while (!stop_ && Clock::now() < give_up) {
        auto start = Clock::now();
        proc_.wait_output(
            [&](const std::string&, const std::string& err) {
                if (err.size() > parsed_) {
                    std::lock_guard lock(mu_);
                    // err holds everything so far and parsed_ marks how much was taken. After
                    // "ab\ncd" the line "ab" is parsed and "cd" stays in partial_ until its
                    // newline arrives.
                    partial_.append(err, parsed_, std::string::npos);
                    parsed_ = err.size();
                    std::size_t begin = 0;
                    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos;
                         nl = partial_.find('\n', begin)) {
                        parse_line(std::string_view(partial_).substr(begin, nl - begin));
                        begin = nl + 1;
                    }
                    // Erased once per chunk, after the last view into partial_ has been used;
                    // erasing inside the loop would move the remaining text for every line.
                    partial_.erase(0, begin);
                    cv_.notify_all();
                }
                return stop_.load();
            },
            200ms);
        // With every writer of the pipes gone, wait_output returns at once.
        if (Clock::now() - start < 5ms) std::this_thread::sleep_for(20ms);
    }
}

// Runs with mu_ held by run(). Connect, exit and summary lines return early so that they cannot
// also match the single-event tests at the end.
void LogWatch::parse_line(std::string_view line) {
    LogCounts& c = counts_;
    c.tail.append(line).push_back('\n');
    // Cutting to 4096 bytes only after 8192 is passed keeps the erase rare. The kept tail may
    // begin in the middle of a line.
    if (c.tail.size() > 8192) c.tail.erase(0, c.tail.size() - 4096);
    bool connect = line.find(":> Connect -> [") != line.npos;
    bool exit = line.find(":> Exit -> [") != line.npos;
    if (connect || exit) {
        (connect ? c.connects : c.exits)++;
        // The opening marker is 7 characters long. Searching for the closing one from the right
        // keeps a name whole even if it contains that text. A line without a usable name has
        // already been added to the totals but changes no per-name entry.
        auto open = line.find("STAT= \"");
        auto close = line.rfind("\" TIME: ");
        if (open == line.npos || close == line.npos || close < open + 7) return;
        LogCounts::PerName& n = c.by_name[std::string(line.substr(open + 7, close - open - 7))];
        if (exit) {
            n.exits++;
            return;
        }
        n.connects++;
        if (line.starts_with("Brellix-"))
            n.last_worker = static_cast<pid_t>(std::strtol(line.data() + 8, nullptr, 10));
        return;
    }
    // A flood's lines are rate-limited: "-- N more \"KIND\" lines suppressed" counts the rest.
    if (auto more = line.find(": -- "); more != line.npos && line.ends_with(" lines suppressed")) {
        // The number starts 5 characters in, after ": -- ". A summary of 12 more "Nread" lines
        // adds 12 to the same counter that single lines raise by one, so the total covers both.
        long n = std::strtol(line.data() + more + 5, nullptr, 10);
        if (line.find(" more \"Nread\"") != line.npos) c.nread += n;
        if (line.find(" more \"Sorry\"") != line.npos) c.sorry += n;
        if (line.find(" more \"Empty STAT name\"") != line.npos) c.empty_name += n;
        if (line.find(" more \"Too many connections for\"") != line.npos) c.name_busy += n;
        if (line.find(" more \"Entry\"") != line.npos) c.reused += n;
        if (line.find(" more \"Too many workers\"") != line.npos) c.too_many_workers += n;
        return;
    }
    // A peer beyond its log burst: "-- N connections of ADDRESS not logged".
    if (auto at = line.find(": -- "); at != line.npos && line.ends_with(" not logged") &&
                                      line.find(" connections of ", at) != line.npos) {
        // The summary carries no STAT names, so these connections appear neither in connects nor
        // in by_name.
        c.not_logged += std::strtol(line.data() + at + 5, nullptr, 10);
        return;
    }
    if (line.find(": -- Too many connections for ") != line.npos) c.name_busy++;
    if (line.find(": -- Entry ") != line.npos && line.find(" given to \"") != line.npos) c.reused++;
    if (line.find(": -- Too many workers") != line.npos) c.too_many_workers++;
    if (line.ends_with(": Nread")) c.nread++;
    if (line.starts_with("### Sorry")) c.sorry++;
    if (line.find("-- Empty STAT name, connection closed") != line.npos) c.empty_name++;
    if (line.find("*** EXIT: got SIGTERM! ***") != line.npos) c.sigterm++;
    if (line.find("ERROR: AddressSanitizer") != line.npos ||
        line.find("runtime error:") != line.npos)
        c.sanitizer++;
}

// The predicate runs under mu_, so it must use the counts it is given and not call name() or
// snapshot(). It is tested before the deadline, so a condition already met succeeds even with a
// zero timeout or a raised stop flag.
bool LogWatch::wait(const std::function<bool(const LogCounts&)>& pred, Millis timeout,
                    const std::atomic<bool>* stop) {
    std::unique_lock lock(mu_);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred(counts_)) return true;
        if ((stop != nullptr && *stop) || Clock::now() >= deadline) return pred(counts_);
        // Woken by every parsed chunk; the slice lets a stop flag be seen.
        cv_.wait_until(lock, std::min(deadline, Clock::now() + 50ms));
    }
}

// Uses find rather than operator[], so asking about an unknown name gives a default entry without
// adding one to the map.
LogCounts::PerName LogWatch::name(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = counts_.by_name.find(name);
    return it == counts_.by_name.end() ? LogCounts::PerName{} : it->second;
}

LogCounts LogWatch::snapshot() {
    std::lock_guard lock(mu_);
    return counts_;
}

// ---- PrinterCheck -------------------------------------------------------------------------

PrinterCheck::PrinterCheck(int fd, std::function<bool(std::string_view)> check)
    : fd_(fd), check_(std::move(check)), thread_([this] { run(); }) {}

PrinterCheck::~PrinterCheck() {
    stop_ = true;
    thread_.join();
}

void PrinterCheck::finish(Millis timeout) {
    long seen = ticks_;
    support::poll_until([&] { return ticks_ >= seen + 2; }, timeout);
    stop_ = true;
}

std::string PrinterCheck::first_bad() {
    std::lock_guard lock(mu_);
    return first_bad_;
}

void PrinterCheck::run() {
    std::string partial;
    long in_tick = 0;
    char chunk[65536];
    auto give_up = Clock::now() + 30min;
    while (!stop_ && Clock::now() < give_up) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // the printer has ended
        partial.append(chunk, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t nl = partial.find('\n'); nl != std::string::npos;
             nl = partial.find('\n', begin)) {
            std::string_view line = std::string_view(partial).substr(begin, nl - begin);
            begin = nl + 1;
            if (line == support::printer_title_line) {
                ticks_++;
                in_tick = 0;
            } else if (!line.empty() && line != support::printer_empty_line) {
                lines_++;
                if (++in_tick > most_) most_ = in_tick;
                if (!check_(line) && bad_++ == 0) {
                    std::lock_guard lock(mu_);
                    first_bad_ = std::string(line);
                }
            }
        }
        partial.erase(0, begin);
    }
}

// ---- cycles -------------------------------------------------------------------------------

CycleRun::CycleRun(const CyclePlan& p) : plan(p), last_sent(static_cast<std::size_t>(p.names)) {}

std::string CycleRun::name(int n) const {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", n);
    return plan.prefix + digits;
}

// Only the first failure's text is kept. Flag and text change under one lock, so a reader holding
// mu sees them together.
void CycleRun::fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (!failed.exchange(true)) first_error = why;
}

// Gives a loopback address fixed by slot and sequence. Slot 260 with sequence 512 has 18, 1 and 11
// as its last three parts; the second part moves on every 256 rounds, and the last stays within 1
// to 250.
std::string spread_source(int slot, long seq) {
    long block = 16 + (seq / 256) % 200;
    return "127." + std::to_string(block) + "." + std::to_string(slot / 250) + "." +
           std::to_string(1 + slot % 250);
}

// Depends on its arguments alone, so the expected text can be rebuilt later. A 5-character name
// with sequence 3 gets (393 + 35) % 400 = 28 letters 'd'.
std::string cycle_text(const std::string& name, long seq) {
    std::string text = name + " #" + std::to_string(seq) + " ";
    std::size_t pad =
        static_cast<std::size_t>((seq * 131 + static_cast<long>(name.size()) * 7) % 400);
    text.append(pad, static_cast<char>('a' + seq % 26));
    return text;
}

namespace {

void run_thread(CycleRun& run, LogWatch& log, int thread, const std::atomic<bool>* stop) {
    const CyclePlan& plan = run.plan;
    auto stopped = [&] { return run.failed || (stop != nullptr && *stop); };
    // A step that fails once the run is being stopped is no failure of the server.
    auto fail = [&](const std::string& why) {
        if (!stopped()) run.fail(why);
    };
    std::vector<int> mine;
    for (int n = thread; n < plan.names; n += plan.threads) mine.push_back(n);
    // Each name's count of earlier cycles, taken once they have all ended.
    std::vector<long> base(mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
        std::string name = run.name(mine[i]);
        bool settled = log.wait(
            [&](const LogCounts& c) {
                auto it = c.by_name.find(name);
                return it == c.by_name.end() || it->second.exits >= it->second.connects;
            },
            plan.step_timeout, stop);
        if (!settled) return fail(name + ": earlier workers did not end");
        base[i] = log.name(name).connects;
    }
    const long rounds = (plan.cycles + plan.names - 1) / plan.names;
    for (long r = 0; r < rounds && !stopped(); ++r) {
        for (std::size_t i = 0; i < mine.size() && !stopped(); ++i) {
            long c = r * plan.names + mine[i];
            if (c >= plan.cycles) break;
            std::string name = run.name(mine[i]);
            long before = base[i] + r;
            auto exits_reach = [&](long n) {
                return [&, n](const LogCounts& l) {
                    auto it = l.by_name.find(name);
                    return it != l.by_name.end() ? it->second.exits >= n : n == 0;
                };
            };
            if (!log.wait(exits_reach(before), plan.step_timeout, stop))
                return fail(name + ": no exit line of cycle " + std::to_string(r - 1));
            support::Fd s(
                plan.one_address
                    ? support::tcp_connect(plan.port)
                    : support::tcp_connect_from(
                          spread_source(mine[i] + plan.source_slot, r).c_str(), plan.port));
            if (s.fd < 0) return fail(name + ": connect failed");
            run.connected++;
            if (!support::send_bytes(s, name)) return fail(name + ": name not sent");
            bool registered = log.wait(
                [&](const LogCounts& l) {
                    auto it = l.by_name.find(name);
                    return it != l.by_name.end() && it->second.connects >= before + 1;
                },
                plan.step_timeout, stop);
            if (!registered) return fail(name + ": no connect line in cycle " + std::to_string(r));
            std::string text = cycle_text(name, r);
            if (!support::send_bytes(s, text)) return fail(name + ": values not sent");
            run.last_sent[static_cast<std::size_t>(mine[i])] = text;
            run.done++;
        }
    }
}

}  // namespace

// Returns once every thread has ended, so the references they hold to run and log stay valid.
// Failures are left in run.
void run_cycles(CycleRun& run, LogWatch& log, const std::atomic<bool>* stop) {
    std::vector<std::thread> threads;
    for (int t = 0; t < run.plan.threads; ++t)
        threads.emplace_back([&, t] { run_thread(run, log, t, stop); });
    for (auto& t : threads) t.join();
}

// ---- checks of a run ---------------------------------------------------------------------

using support::Table;

bool none_current(const Table& t) {
    int count = std::clamp(t.count(), 0, stat_max_entries);
    for (int i = 0; i < count; ++i)
        if (t.active(i) != 0) return false;
    return true;
}

int entry_of(const Table& t, const std::string& name) {
    for (int i = 0; i < stat_max_entries; ++i)
        if (t.name(i) == name) return i;
    return -1;
}

int expect_table_after(const Table& t, const CycleRun& run, const std::string& other_prefix,
                       int others) {
    EXPECT_EQ(t.count(), run.plan.names + others);
    std::set<std::string> seen;
    int lost = run.plan.names;
    for (int i = 0; i < std::clamp(t.count(), 0, stat_max_entries); ++i) {
        std::string name = t.name(i);
        if (others > 0 && name.rfind(other_prefix, 0) == 0) continue;
        int n = name.rfind(run.plan.prefix, 0) == 0
                    ? std::atoi(name.c_str() + run.plan.prefix.size())
                    : -1;
        bool ok = seen.insert(name).second && n >= 0 && n < run.plan.names &&
                  t.values(i) == run.last_sent[static_cast<std::size_t>(n)] && t.active(i) == 0;
        EXPECT_TRUE(ok) << "entry " << i << ": name " << name << ", values " << t.values(i)
                        << ", active " << t.active(i);
        lost -= ok ? 1 : 0;
    }
    return lost;
}

bool settle_exits(LogWatch& log, long connects) {
    return log.wait(
        [&](const LogCounts& c) { return c.connects >= connects && c.exits >= c.connects; }, 30s);
}

}  // namespace stress

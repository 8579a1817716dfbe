// What the printer shows while reporters come and go, on the real binaries: a server, a
// printer at interval 0 and reporter connections from the test on 127.0.0.1. Every current
// line must be a whole values text of a connection that was live under its name when the
// tick copied the table: never half of one text and half of another, never the text of a
// connection that had already been followed by a new one under the same name.
//
// The races are narrow, so each test runs many cycles, bounded in count and in time.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "output.h"

using namespace support;

namespace {

// The printer, with its standard output in a pipe that the test reads as it goes. At interval
// 0 it writes without pause, so its output is cut into ticks as it arrives and handed to
// on_tick with the offset of the tick's first byte; only an unfinished tick is kept.
class PrinterFeed {
   public:
    std::function<void(std::uint64_t start, std::string_view tick)> on_tick;

    // The printer's standard error is discarded; the destructor ends it (support::Process).
    PrinterFeed(const std::string& key, const std::string& interval)
        : printer_(MORVENTIL_PATH, {"Morventil", key, interval}, stdout_piped),
          fd_(printer_.stdout_fd()) {}

    PrinterFeed(const PrinterFeed&) = delete;
    PrinterFeed& operator=(const PrinterFeed&) = delete;

    // Waits at most wait for output, then reads all that the pipe holds and hands on every
    // tick completed by it. On return every byte that was in the pipe has been read.
    void pump(Millis wait) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(wait.count()));
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n == 0) ended_ = true;
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
            read_ += static_cast<std::uint64_t>(n);
        }
        cut_ticks();
    }

    std::uint64_t bytes_read() const { return read_; }
    std::uint64_t ticks() const { return ticks_; }
    bool ended() const { return ended_; }
    // Output that is no tick: text where a header was due.
    const std::string& garbage() const { return garbage_; }

   private:
    // A tick is the header, its entry lines and an empty line; the texts in these tests hold
    // no line end, so the first empty line closes the tick.
    void cut_ticks() {
        std::size_t at = 0;
        for (;;) {
            if (pending_.size() - at < printer_tick_header.size()) break;
            if (pending_.compare(at, printer_tick_header.size(), printer_tick_header) != 0) {
                if (garbage_.empty()) garbage_ = pending_.substr(at, 200);
                at = pending_.size();
                break;
            }
            std::size_t end = pending_.find("\n\n", at + printer_tick_header.size() - 1);
            if (end == std::string::npos) break;
            std::size_t length = end + 2 - at;
            if (on_tick) on_tick(start_ + at, std::string_view(pending_).substr(at, length));
            ++ticks_;
            at += length;
        }
        pending_.erase(0, at);
        start_ += at;
    }

    Process printer_;  // read through fd_ alone: never drained nor waited on
    int fd_;
    bool ended_ = false;
    std::string pending_;      // output read and not yet cut into ticks
    std::uint64_t start_ = 0;  // offset of pending_[0] in the whole output
    std::uint64_t read_ = 0;
    std::uint64_t ticks_ = 0;
    std::string garbage_;
};

// Counts the server's log lines that hold needle, reading only what is new each time.
// The loopback source address of the nth connection of a test: each address makes a few
// connections only, within the server's burst of logged connections per peer, so that every
// connect and exit line the tests count is written.
std::string spread_source(int n) {
    return "127.20." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
}

struct LogCount {
    std::string needle;
    std::size_t from = 0;
    std::size_t seen = 0;
    std::size_t in(const std::string& log) {
        for (std::size_t at; (at = log.find(needle, from)) != std::string::npos;) {
            ++seen;
            from = at + needle.size();
        }
        return seen;
    }
};

// Polls cond, reading the printer's output and the server's log meanwhile, until it holds or
// the timeout passes.
bool wait_for(Server& srv, PrinterFeed& feed, const std::function<bool()>& cond, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        srv.proc.drain();
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        feed.pump(1ms);
    }
}

// Each entry line of a tick as (name, values), split at the first blank.
void for_each_line(std::string_view tick,
                   const std::function<void(std::string_view, std::string_view)>& line) {
    std::string_view lines =
        tick.substr(printer_tick_header.size(), tick.size() - printer_tick_header.size() - 1);
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view l = lines.substr(0, end);
        std::size_t blank = l.find(' ');
        if (blank == std::string_view::npos)
            line(l, std::string_view());
        else
            line(l.substr(0, blank), l.substr(blank + 1));
        lines.remove_prefix(end + 1);
    }
}

// A text as its runs of equal bytes, "B x252 A x247", for messages.
std::string runs(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find_first_not_of(text[at], at);
        if (end == std::string_view::npos) end = text.size();
        if (!out.empty()) out += ' ';
        out += std::string(1, text[at]) + " x" + std::to_string(end - at);
        at = end;
    }
    return out.empty() ? "(empty)" : out;
}

// The test's own bounds: enough cycles to meet the races, few seconds in all.
constexpr int one_name_max_cycles = 10000;
constexpr auto one_name_budget = 6s;
constexpr int re_register_max_rounds = 100;
constexpr auto re_register_budget = 6s;
constexpr auto step_timeout = 20s;  // for one step of a cycle, on a loaded machine

}  // namespace

// Connections under one name, strictly one after another, each sending one text of 499 'A'
// or 499 'B' and closing. A connection's text becomes current only once it is stored whole,
// and no text is stored while the entry is current, so a current line is all 'A' or all 'B'.
TEST(PrinterConsistency, OneNameConnectionAfterConnectionNeverShowsAMixedText) {
    Server srv(free_port(), unbounded_connect_lines());
    ASSERT_FALSE(HasFailure());
    PrinterFeed feed(srv.key.str(), "0");
    const std::string texts[2] = {std::string(499, 'A'), std::string(499, 'B')};

    std::uint64_t shown = 0;
    std::vector<std::string> faults;
    feed.on_tick = [&](std::uint64_t, std::string_view tick) {
        for_each_line(tick, [&](std::string_view name, std::string_view values) {
            ++shown;
            bool whole = !values.empty() &&
                         values.find_first_not_of(values[0]) == std::string_view::npos &&
                         (values[0] == 'A' || values[0] == 'B');
            if (name != "ab" || !whole) faults.push_back(std::string(name) + " " + runs(values));
        });
    };

    LogCount connects{":> Connect -> "}, exits{":> Exit -> "};
    auto start = Clock::now();
    int cycles = 0;
    while (cycles < one_name_max_cycles && Clock::now() - start < one_name_budget &&
           faults.size() < 10) {
        Fd conn(tcp_connect_from(spread_source(cycles).c_str(), srv.port));
        ASSERT_GE(conn.fd, 0);
        ASSERT_TRUE(send_bytes(conn, "ab"));
        // The name must be read alone: the text goes out once the worker has logged in.
        ASSERT_TRUE(wait_for(
            srv, feed, [&] { return connects.in(srv.proc.err()) > size_t(cycles); }, step_timeout))
            << "cycle " << cycles;
        ASSERT_TRUE(send_bytes(conn, texts[cycles % 2]));
        close(conn.fd);
        conn.fd = -1;
        ASSERT_TRUE(wait_for(
            srv, feed, [&] { return exits.in(srv.proc.err()) > size_t(cycles); }, step_timeout))
            << "cycle " << cycles;
        ++cycles;
    }
    feed.pump(0ms);
    std::printf("%d connections, %llu ticks, %llu current lines\n", cycles,
                static_cast<unsigned long long>(feed.ticks()),
                static_cast<unsigned long long>(shown));
    EXPECT_FALSE(feed.ended()) << "the printer ended";
    EXPECT_EQ(feed.garbage(), "");
    EXPECT_TRUE(faults.empty()) << faults.size() << " wrong current lines in " << cycles
                                << " connections; the first: " << faults[0];
}

namespace {

constexpr int names = stat_max_entries;

std::string name_of(int i) {
    return "r" + std::to_string(i);
}

// The index of the name "r<i>", or -1.
int index_of(std::string_view name) {
    if (name.size() < 2 || name.size() > 4 || name[0] != 'r') return -1;
    int i = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return -1;
        i = i * 10 + (c - '0');
    }
    return i < names && name == name_of(i) ? i : -1;
}

// Every connection's text is its own: the generation, a blank, the name, a blank, then a
// letter of the generation up to 499 bytes in all.
std::string text_of(int i, int generation) {
    std::string text = "g" + std::to_string(generation) + " " + name_of(i) + " ";
    text.resize(499, static_cast<char>('a' + generation % 26));
    return text;
}

// The generation whose text values is, or -1: a text is sent in one write and read whole,
// but a text cut after its stamp is still that connection's own.
int generation_of(int i, std::string_view values) {
    if (values.size() < 2 || values[0] != 'g') return -1;
    std::size_t blank = values.find(' ');
    if (blank == std::string_view::npos || blank < 2 || blank > 8) return -1;
    int generation = 0;
    for (char c : values.substr(1, blank - 1)) {
        if (c < '0' || c > '9') return -1;
        generation = generation * 10 + (c - '0');
    }
    std::string own = text_of(i, generation);
    return values.size() <= own.size() && own.compare(0, values.size(), values) == 0 ? generation
                                                                                     : -1;
}

}  // namespace

// All 300 names, in rounds: each round every name registers a new connection, which sends
// its own text and closes; the next round starts once all have ended. Once a round's
// connections have registered, no tick that copied the table later may show a text of an
// earlier round: the entry is not current from the registration on until the new text is
// stored. A tick's copy is surely later than a moment when the pipe was read empty once
// another tick has started after that moment, so the check begins with the second tick that
// starts behind the output read by then.
TEST(PrinterConsistency, ReRegisteredNamesNeverShowAnEarlierConnectionsText) {
    Server srv(free_port(), unbounded_connect_lines());
    ASSERT_FALSE(HasFailure());
    PrinterFeed feed(srv.key.str(), "0");

    struct Floor {
        std::uint64_t from;  // output offset read when the round had registered
        int generation;
        bool one_tick_started;
    };
    std::deque<Floor> floors;
    int floor = 0;             // the earliest generation a tick may show now
    int checked_at_floor = 0;  // ticks checked since the latest floor came in force
    int sent = -1;             // the latest generation whose texts have been sent
    std::uint64_t shown = 0;
    std::vector<std::string> faults;
    feed.on_tick = [&](std::uint64_t start, std::string_view tick) {
        while (!floors.empty() && start >= floors.front().from) {
            if (!floors.front().one_tick_started) {
                floors.front().one_tick_started = true;
                break;
            }
            floor = floors.front().generation;
            floors.pop_front();
        }
        if (floors.empty()) ++checked_at_floor;
        for_each_line(tick, [&](std::string_view name, std::string_view values) {
            ++shown;
            int i = index_of(name);
            int generation = i < 0 ? -1 : generation_of(i, values);
            auto line = [&] {
                return std::string(name) + " " + std::string(values.substr(0, 16)) + "... (" +
                       runs(values.substr(values.find(' ') + 1)) + ")";
            };
            if (generation < 0)
                faults.push_back("foreign text: " + line());
            else if (generation < floor)
                faults.push_back("text of generation " + std::to_string(generation) +
                                 " after generation " + std::to_string(floor) +
                                 " registered: " + line());
            else if (generation > sent)
                faults.push_back("text never sent: " + line());
        });
    };

    LogCount connects{":> Connect -> "}, exits{":> Exit -> "};
    auto start = Clock::now();
    int rounds = 0;
    while (rounds < re_register_max_rounds && Clock::now() - start < re_register_budget &&
           faults.size() < 10) {
        const std::size_t expected = static_cast<std::size_t>(names) * (rounds + 1);
        std::array<Fd, names> conns;
        for (int i = 0; i < names; ++i) {
            conns[i].fd = tcp_connect_from(spread_source(rounds * 300 + i).c_str(), srv.port);
            ASSERT_GE(conns[i].fd, 0);
            ASSERT_TRUE(send_bytes(conns[i], name_of(i)));
        }
        ASSERT_TRUE(wait_for(
            srv, feed, [&] { return connects.in(srv.proc.err()) >= expected; }, step_timeout))
            << "round " << rounds;
        feed.pump(0ms);
        floors.push_back({feed.bytes_read(), rounds, false});
        checked_at_floor = 0;
        // Ticks that copied the table between the registrations and the first new texts are
        // where a predecessor's text would show: two are checked before the texts go out.
        ASSERT_TRUE(wait_for(
            srv, feed, [&] { return floors.empty() && checked_at_floor >= 2; }, step_timeout))
            << "round " << rounds;
        sent = rounds;
        for (int i = 0; i < names; ++i) ASSERT_TRUE(send_bytes(conns[i], text_of(i, rounds)));
        for (auto& c : conns) {
            close(c.fd);
            c.fd = -1;
        }
        ASSERT_TRUE(wait_for(
            srv, feed, [&] { return exits.in(srv.proc.err()) >= expected; }, step_timeout))
            << "round " << rounds;
        ++rounds;
    }
    feed.pump(0ms);
    std::printf("%d rounds of %d connections, %llu ticks, %llu current lines\n", rounds, names,
                static_cast<unsigned long long>(feed.ticks()),
                static_cast<unsigned long long>(shown));
    EXPECT_FALSE(feed.ended()) << "the printer ended";
    EXPECT_EQ(feed.garbage(), "");
    EXPECT_TRUE(faults.empty()) << faults.size() << " wrong current lines in " << rounds
                                << " rounds; the first: " << faults[0];
}

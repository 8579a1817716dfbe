// Support for the stress and fault tests: a log watcher that keeps draining a server's
// standard error from a thread of its own, a reader that checks a printer's lines from a
// thread of its own, and a runner of connect-name-values-close cycles from many threads at
// once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "harness.h"
#include "output.h"

namespace stress {

using namespace std::chrono_literals;
using support::Millis;

// The factor by which STRESS_SCALE multiplies the counts of every stress test (1 unless set
// to a whole number from 1 to 1000); local soak runs set it to 10 or more.
int scale();

// How the stress tests run the server: its connect and exit lines bounded per peer only
// (-l 0), since the tests follow every line of thousands of connections a second from many
// addresses, which the bound on all peers would cut. prlimit_options, when given, are
// prlimit(1) options to run it under.
support::BrellixOptions stress_options(const std::vector<std::string>& prlimit_options = {});

// What a server has logged so far, counted line by line.
struct LogCounts {
    struct PerName {
        long connects = 0;
        long exits = 0;
        pid_t last_worker = -1;  // the process that wrote the last connect line
    };
    std::unordered_map<std::string, PerName> by_name;  // keyed by the name as the line shows it
    long connects = 0;
    long exits = 0;
    long nread = 0;       // "Nread": a connection dropped before its name
    long sorry = 0;       // "### Sorry ...": a new name refused, the table being full
    long empty_name = 0;  // "-- Empty STAT name, connection closed"
    long sigterm = 0;
    long name_busy = 0;  // "-- Too many connections for ...": a third connection under a name
    long reused = 0;     // "-- Entry N of idle STAT ... given to ...": an idle entry taken over
    long too_many_workers = 0;  // "-- Too many workers ...": a worker bound reached
    // "-- N connections of ADDRESS not logged": connections whose connect and exit lines a
    // peer's log burst left out, in all.
    long not_logged = 0;
    long sanitizer = 0;  // reports of the sanitizer build: a server process read or wrote astray
    std::string tail;    // the last few kilobytes, for failure messages
};

// Drains the server's standard output and error from a thread of its own, so that a busy
// server never blocks on a full pipe, and counts its log lines. While a LogWatch exists, no
// other code may call the Process's reading members. Its end fails the test when the log
// holds a sanitizer report.
class LogWatch {
   public:
    explicit LogWatch(support::Process& proc);
    ~LogWatch();
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Waits until pred holds on the counts (or stop, when given, is set); false on timeout.
    bool wait(const std::function<bool(const LogCounts&)>& pred, Millis timeout,
              const std::atomic<bool>* stop = nullptr);
    LogCounts::PerName name(const std::string& name);
    LogCounts snapshot();

   private:
    void run();
    void parse_line(std::string_view line);
    support::Process& proc_;
    std::mutex mu_;
    std::condition_variable cv_;
    LogCounts counts_;
    std::string partial_;
    std::size_t parsed_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads a printer's output from a pipe (a Process's stdout_fd, which nothing else then reads)
// on a thread of its own and checks every entry line (each line that is neither a header line
// nor empty) with check; counts ticks and lines and keeps the first line that check refuses
// and the most entry lines that one tick held.
class PrinterCheck {
   public:
    PrinterCheck(int fd, std::function<bool(std::string_view line)> check);
    ~PrinterCheck();
    PrinterCheck(const PrinterCheck&) = delete;
    PrinterCheck& operator=(const PrinterCheck&) = delete;
    // Stops reading once the ticks that began so far have been read (at most timeout).
    void finish(Millis timeout);
    long ticks() const { return ticks_; }
    long lines() const { return lines_; }
    long bad() const { return bad_; }
    long most_in_a_tick() const { return most_; }
    std::string first_bad();

   private:
    void run();
    int fd_;
    std::function<bool(std::string_view)> check_;
    std::atomic<bool> stop_{false};
    std::atomic<long> ticks_{0}, lines_{0}, bad_{0}, most_{0};
    std::mutex mu_;
    std::string first_bad_;
    std::thread thread_;
};

// A loopback source address (127.16.0.1 and up, away from 127.0.x.y) for connection seq of
// slot: each slot changes its address every 256 connections, so that no address connects
// more often than its peer's log burst lets every connect and exit line through. Slots run
// from 0 to 62,499.
std::string spread_source(int slot, long seq);

// The connect-name-values-close cycles of many reporters at once. Names are prefix + index;
// name n is served by thread n % threads, and cycle c is the (c / names)-th cycle of name
// c % names. The cycles of one name run strictly one after another: a cycle starts once
// the worker of the one before has logged its exit line, sends its name, waits for its own
// worker's connect line (so that the values text cannot reach the server in the name's
// read), sends its values text and closes. Cycle r of name n connects from
// spread_source(n + source_slot, r), or from 127.0.0.1 with one_address.
struct CyclePlan {
    std::string prefix;
    int names = 300;
    long cycles = 0;
    int threads = 24;
    uint16_t port = 0;
    Millis step_timeout = 30s;
    bool one_address = false;
    int source_slot = 0;
};

struct CycleRun {
    explicit CycleRun(const CyclePlan& p);
    CyclePlan plan;
    std::vector<std::string> last_sent;  // per name, the last values text sent
    std::atomic<long> done{0};           // cycles completed
    std::atomic<long> connected{0};      // connections made
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::string first_error;
    std::string name(int n) const;
    void fail(const std::string& why);
};

// Runs the plan's cycles against the server whose log is watched; returns when all are done,
// one has failed, or stop (when given) is set. Cycles under a name count from the connect
// lines the name already has, once its earlier workers have all logged their exit.
void run_cycles(CycleRun& run, LogWatch& log, const std::atomic<bool>* stop = nullptr);

// The values text of cycle seq of name n: varying in length, so that a shorter text follows
// a longer one, and naming its name and cycle.
std::string cycle_text(const std::string& name, long seq);

// Whether every entry below the count is not current.
bool none_current(const support::Table& t);

// The index of the entry that holds name, or -1.
int entry_of(const support::Table& t, const std::string& name);

// Checks the table after a run of cycles whose connections have all ended: every name of
// the run registered exactly once, holding the last text sent under it, nothing current.
// Returns the number of names lost: missing, repeated, with another text or still current.
// Entries whose name begins with other_prefix (others of them) belong to another part of the
// test and are passed over.
int expect_table_after(const support::Table& t, const CycleRun& run,
                       const std::string& other_prefix = "", int others = 0);

// Waits until the log holds connects connect lines and an exit line for each.
bool settle_exits(LogWatch& log, long connects);

}  // namespace stress

// bench_service: the service's figures beside bare programs doing the same work.
//
// The driver starts the real programs on loopback and plays the reporters itself (TCP
// connections to 127.0.0.1 that write a name, then values texts); it watches the segment with
// shmat to see when a registration or a text has landed. Beside each project program it runs
// a bare one built next to it (bare_server, bare_tick, bare_scrape). Every row runs project
// and bare interleaved, in several rounds (the order swapped every round), and prints one
// markdown table: median [min-max] over the rounds of each, and of their ratio per round.
// Every ratio is oriented so that > 1 means the project does better: bare time / project
// time, project rate / bare rate, bare memory / project memory.
//
//   bench_service [--smoke] [--rounds N] [--brellix PATH] [--client PATH] [--morventil PATH]
//                 [--bare-server PATH] [--bare-tick PATH] [--bare-scrape PATH]
//                 [--exporter PATH] [--only TEXT]
//
// --smoke: one round of small counts, for CI (it checks that the driver runs, not a figure).
// --only TEXT: only the rows whose title contains TEXT.
// Exit status 0 when every measurement completed, 1 when one did not (its cell says so).
//
// Every wait is bounded in time, every loop in count. Each run removes the segments it made
// and ends the processes it started, by pid; the driver is a child subreaper, so workers
// left behind by a server it stopped come back to it and are ended and collected too.
// The bursts hold up to 600 connections open and the server then runs as many workers, so
// the driver raises its descriptor and process limits to the hard limits (the children
// inherit them).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "stat_table.h"

namespace {

using bench::bindable;
using bench::children_of;
using bench::free_port;
using bench::fresh_key;
using bench::now;
using bench::poll_until;
using bench::read_file;

// ---------------------------------------------------------------------------------------
// Settings

struct Settings {
    std::string brellix = BRELLIX_PATH;
    std::string client = CLIENT_PATH;
    std::string morventil = MORVENTIL_PATH;
    std::string bare_server = BARE_SERVER_PATH;
    std::string bare_tick = BARE_TICK_PATH;
    std::string bare_scrape = BARE_SCRAPE_PATH;
    std::string exporter;  // optional
    std::string only;      // when set, only the rows whose title contains it
    int rounds = 5;
    bool smoke = false;
    // Counts; --smoke makes them small.
    int registrations = 300;
    int latency_samples = 100;
    int client_samples = 20;
    int scrapes = 200;
    int values_samples = 2000;
    int burst_small = 300;
    // Two reporters under each of the table's 300 names: the server serves a name by two
    // live workers at most (a reporter and the one that takes over from it), so a larger
    // burst under these names would never have a worker for each.
    int burst_large = 600;
    int idle_workers = 300;
    double tick_window = 0.25;  // seconds of printer output read per measurement
};
Settings opt;

// ---------------------------------------------------------------------------------------
// Clock and bounded waits

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins on cond (a read of shared memory, cheap) until it holds or timeout seconds pass.
template <typename Cond>
bool spin_until(Cond cond, double timeout) {
    const double end = now() + timeout;
    for (long i = 0;; ++i) {
        if (cond()) return true;
        if ((i & 255) == 0 && now() > end) return cond();
        cpu_relax();
    }
}

// ---------------------------------------------------------------------------------------
// What the run made, so that every exit path can remove it

std::vector<pid_t> started;  // processes the driver started (servers, printers)
std::vector<int> segments;   // ids of segments that a run made

void forget_pid(pid_t pid) {
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
}

void remove_segment(int id) {
    shmctl(id, IPC_RMID, nullptr);
    segments.erase(std::remove(segments.begin(), segments.end(), id), segments.end());
}

// On SIGINT or SIGTERM: ends what was started and removes the segments (system calls only).
void on_signal(int) {
    for (pid_t pid : started) kill(pid, SIGKILL);
    for (int id : segments) shmctl(id, IPC_RMID, nullptr);
    _exit(3);
}

// The state letter of /proc/PID/stat (R, S, Z ...), or 0 when the process is gone.
char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string text = read_file(path);
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return 0;
    return text[close_paren + 2];
}

// ---------------------------------------------------------------------------------------
// Processes

// Starts argv with standard output to out_fd and standard error to err_fd (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_service: fork");
        return -1;
    }
    if (pid == 0) {
        // Should the driver be killed outright, what it started does not outlive it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(err_fd >= 0 ? err_fd : null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Close every other descriptor: reporters' sockets must not live on in a server.
        close_range(3, ~0u, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    started.push_back(pid);
    return pid;
}

// Collects pid, waiting at most timeout seconds; true once it is collected.
bool reap(pid_t pid, double timeout) {
    return poll_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, timeout);
}

// Ends pid: SIGTERM, then SIGKILL if it is still there after a second; collects it.
void end_process(pid_t pid) {
    kill(pid, SIGTERM);
    if (!reap(pid, 1.0)) {
        kill(pid, SIGKILL);
        reap(pid, 5.0);
    }
    forget_pid(pid);
}

// Children that are not zombies (a zombie has ended; it stays in the list until collected).
int live_children(pid_t pid) {
    int n = 0;
    for (pid_t kid : children_of(pid)) {
        char state = process_state(kid);
        n += state != 0 && state != 'Z';
    }
    return n;
}

// The CPU time pid has run so far, in nanoseconds.
double cpu_ns(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
    return std::atof(read_file(path).c_str());
}

// ---------------------------------------------------------------------------------------
// Servers and the segment

enum Kind { project, bare };

struct Server {
    pid_t pid = -1;
    int port = 0;
    int shm_id = -1;
    STATtable* table = nullptr;
    std::string log;
};

std::string temp_dir;

// Starts Brellix or bare_server on a fresh key and port; waits until it is ready and has
// made its segment, and attaches that. A port taken meanwhile (the server's bind fails) is
// given up for another, three times at most. pid -1 when it did not come up.
Server start_server(Kind kind) {
    static int serial = 0;
    const std::string& prog = kind == project ? opt.brellix : opt.bare_server;
    const std::string ready = kind == project ? "*** READY! ***" : "READY";
    for (int attempt = 0; attempt < 3; ++attempt) {
        Server s;
        key_t key = fresh_key(0x5b000000, "bench_service");
        s.port = free_port("bench_service");
        s.log = temp_dir + "/server-" + std::to_string(serial++) + ".log";
        int log_fd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        s.pid =
            spawn({prog, "-k", std::to_string(key), "-p", std::to_string(s.port)}, log_fd, log_fd);
        close(log_fd);
        bool up = false, bind_failed = false;
        poll_until(
            [&] {
                std::string text = read_file(s.log.c_str());
                up = text.find(ready) != std::string::npos;
                bind_failed = text.find("Bind Error") != std::string::npos ||
                              text.find("bind:") != std::string::npos;
                return up || bind_failed;
            },
            10.0);
        if (up) {
            s.shm_id = shmget(key, stat_table_size, 0);
            if (s.shm_id >= 0) {
                segments.push_back(s.shm_id);
                void* at = shmat(s.shm_id, nullptr, 0);
                if (at != reinterpret_cast<void*>(-1)) s.table = static_cast<STATtable*>(at);
            }
        }
        if (s.table != nullptr) return s;
        if (s.pid > 0) end_process(s.pid);
        if (s.shm_id >= 0) remove_segment(s.shm_id);
        unlink(s.log.c_str());
        if (!bind_failed) break;
    }
    std::fprintf(stderr, "bench_service: %s did not come up\n", prog.c_str());
    return Server{};
}

// Waits (bounded) for the server's workers to end after their reporters closed, ends the
// server, then the workers still there, collects them all, and removes the segment and the
// log. The workers are ended only once the server is gone and they are the driver's own
// children (as subreaper it inherits them): a pid that the server might have collected and
// the system given to another process meanwhile is never signalled.
void stop_server(Server& s) {
    if (s.pid <= 0) return;
    poll_until([&] { return live_children(s.pid) == 0; }, 30.0);
    end_process(s.pid);
    auto collected = [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return children_of(getpid()).empty();
    };
    for (int sig : {SIGTERM, SIGKILL}) {
        if (collected()) break;
        for (pid_t kid : children_of(getpid())) kill(kid, sig);
        poll_until(collected, 2.0);
    }
    if (s.table != nullptr) shmdt(s.table);
    if (s.shm_id >= 0) remove_segment(s.shm_id);
    unlink(s.log.c_str());
    s = Server{};
}

// ---------------------------------------------------------------------------------------
// Reporters played by the driver

// The family of the reporters' connections: AF_INET (from and to 127.0.0.1) or AF_INET6
// (::1), set for the rows over ::1.
int reporter_family = AF_INET;

// A connection to the server on loopback of reporter_family; -1 on failure. Small writes go
// out at once.
int connect_reporter(int port) {
    int s = socket(reporter_family, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_storage a{};
    socklen_t len;
    if (reporter_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a4;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) < 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool send_text(int s, const std::string& text) {
    return write(s, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool name_is(const STATentry& e, const std::string& name) {
    return std::strncmp(e.name, name.c_str(), stat_name_size) == 0;
}

bool current_with(const STATentry& e, const std::string& text) {
    return stat_load(e.active) == 1 && std::strncmp(e.values, text.c_str(), stat_values_size) == 0;
}

// ---------------------------------------------------------------------------------------
// Statistics and the table

constexpr double failed = std::numeric_limits<double>::quiet_NaN();

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return failed;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string format_number(double x) {
    char buf[32];
    if (std::isnan(x)) return "n/a";
    double a = std::fabs(x);
    if (a >= 1000)
        std::snprintf(buf, sizeof buf, "%.0f", x);
    else if (a >= 100)
        std::snprintf(buf, sizeof buf, "%.1f", x);
    else if (a >= 10)
        std::snprintf(buf, sizeof buf, "%.2f", x);
    else
        std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

std::string summary(const std::vector<double>& v) {
    std::vector<double> ok;
    for (double x : v)
        if (!std::isnan(x)) ok.push_back(x);
    if (ok.empty()) return "n/a";
    auto [lo, hi] = std::minmax_element(ok.begin(), ok.end());
    std::string text =
        format_number(median(ok)) + " [" + format_number(*lo) + "-" + format_number(*hi) + "]";
    if (ok.size() < v.size()) text += ", " + std::to_string(v.size() - ok.size()) + " failed";
    return text;
}

enum Better { higher, lower };  // which way a figure is better

bool any_failed = false;  // a measurement did not complete: the run ends with status 1

// Runs measure(kind) for project and bare in opt.rounds interleaved rounds and prints a row.
// measure returns the figure of one round, or NaN when the round failed.
void row(const std::string& title, Better better, const std::function<double(Kind)>& measure) {
    if (!opt.only.empty() && title.find(opt.only) == std::string::npos) return;
    std::vector<double> p, b, r;
    for (int round = 0; round < opt.rounds; ++round) {
        double pv = failed, bv = failed;
        if (round % 2 == 0) {
            pv = measure(project);
            bv = measure(bare);
        } else {
            bv = measure(bare);
            pv = measure(project);
        }
        for (auto [kind, v] : {std::pair{"project", pv}, std::pair{"bare", bv}}) {
            if (!std::isnan(v)) continue;
            any_failed = true;
            std::fprintf(stderr, "bench_service: %s: round %d of the %s did not complete\n",
                         title.c_str(), round + 1, kind);
        }
        p.push_back(pv);
        b.push_back(bv);
        r.push_back(better == higher ? pv / bv : bv / pv);
    }
    std::printf("| %s | %s | %s | %s |\n", title.c_str(), summary(p).c_str(), summary(b).c_str(),
                summary(r).c_str());
    std::fflush(stdout);
}

void skipped_row(const std::string& title, const std::string& why) {
    if (!opt.only.empty() && title.find(opt.only) == std::string::npos) return;
    std::printf("| %s | %s | | |\n", title.c_str(), why.c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Rows

// n reporters, each connecting, writing a new name and closing at once (a reporter that
// registers and goes: each registration costs the main process a read, a fork and a reap).
// Done when all n names are in the table. Registrations per second.
double registration_new(Kind kind, int n, double* cpu_per_registration) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    double cpu0 = cpu_ns(s.pid);
    double t0 = now();
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s.port);
        if (c < 0) break;
        send_text(c, "reg-" + std::to_string(i));
        close(c);
    }
    bool done = spin_until([&] { return stat_load(s.table->count) >= n; }, 30.0);
    double t1 = now();
    if (cpu_per_registration != nullptr) *cpu_per_registration = (cpu_ns(s.pid) - cpu0) / n / 1e3;
    stop_server(s);
    return done ? n / (t1 - t0) : failed;
}

// n names registered beforehand; then n reporters register the same names again (connect,
// name, close). Every entry is marked current before, and a registration clears the mark of
// its entry; done when n marks are cleared. Registrations per second.
double registration_known(Kind kind, int n) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s.port);
        if (c < 0) break;
        send_text(c, "known-" + std::to_string(i));
        close(c);
    }
    bool ready = spin_until([&] { return stat_load(s.table->count) >= n; }, 30.0) &&
                 poll_until([&] { return live_children(s.pid) == 0; }, 30.0);
    for (STATentry& e : s.table->entry) stat_store(e.active, 1);
    auto cleared = [&] {
        int zeros = 0;
        for (const STATentry& e : s.table->entry) zeros += stat_load(e.active) == 0;
        return zeros >= n;
    };
    double t0 = now();
    for (int i = 0; i < n && ready; ++i) {
        int c = connect_reporter(s.port);
        if (c < 0) break;
        send_text(c, "known-" + std::to_string(i));
        close(c);
    }
    bool done = ready && spin_until(cleared, 30.0);
    double t1 = now();
    stop_server(s);
    return done ? n / (t1 - t0) : failed;
}

// One reporter at a time: connect, name, and once the name is in the table a values text;
// the time until the entry is current with that text. Median of the samples, in µs.
double connect_to_visible(Kind kind, int samples) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    std::vector<double> t;
    for (int k = 0; k < samples && k < stat_max_entries; ++k) {
        const std::string name = "vis-" + std::to_string(k);
        const std::string text = "text of " + name;
        STATentry& e = s.table->entry[k];  // new names take the entries in order
        double t0 = now();
        int c = connect_reporter(s.port);
        if (c < 0) break;
        bool ok = send_text(c, name) && spin_until([&] { return name_is(e, name); }, 10.0) &&
                  send_text(c, text) && spin_until([&] { return current_with(e, text); }, 10.0);
        double t1 = now();
        close(c);
        if (!ok) break;
        t.push_back((t1 - t0) * 1e6);
    }
    stop_server(s);
    return static_cast<int>(t.size()) == std::min(samples, stat_max_entries) ? median(t) : failed;
}

// Puts pid on one CPU that the driver may use and the driver on another, keeping the
// driver's set in *before; false (nothing changed) when there are not two.
bool pin_apart(pid_t pid, cpu_set_t* before) {
    if (sched_getaffinity(0, sizeof *before, before) < 0 || CPU_COUNT(before) < 2) return false;
    int first = -1, second = -1;
    for (int c = 0; c < CPU_SETSIZE && second < 0; ++c) {
        if (!CPU_ISSET(c, before)) continue;
        (first < 0 ? first : second) = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(second, &one);
    if (sched_setaffinity(pid, sizeof one, &one) < 0) return false;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// One registered reporter sends values texts one after the other, each once the one before
// is current (the stream has no framing: texts sent together would be read as one).
// latency: median µs from the write to the text being current; rate: texts per second.
void values_texts(Kind kind, int samples, double* latency, double* rate,
                  double* cpu_per_text = nullptr) {
    *latency = *rate = failed;
    if (cpu_per_text != nullptr) *cpu_per_text = failed;
    Server s = start_server(kind);
    if (s.pid <= 0) return;
    STATentry& e = s.table->entry[0];
    int c = connect_reporter(s.port);
    bool ok =
        c >= 0 && send_text(c, "values") && spin_until([&] { return name_is(e, "values"); }, 10.0);
    // The one worker, once it has been forked: the server's only child.
    std::vector<pid_t> kids;
    ok = ok && poll_until([&] { return (kids = children_of(s.pid)).size() == 1; }, 10.0);
    const pid_t worker = ok ? kids[0] : -1;
    // The worker and the driver on two CPUs of their own for the texts, so that neither
    // migrates or shares a CPU with the other between rounds.
    cpu_set_t before;
    const bool pinned = ok && pin_apart(worker, &before);
    const double cpu0 = ok ? cpu_ns(worker) : 0;
    std::vector<double> t;
    double start = now();
    for (int k = 0; k < samples && ok; ++k) {
        const std::string text = "load=" + std::to_string(k) + " 0.25 0.5";
        double t0 = now();
        ok = send_text(c, text) && spin_until([&] { return current_with(e, text); }, 10.0);
        if (ok) t.push_back((now() - t0) * 1e6);
    }
    double total = now() - start;
    const double cpu1 = ok ? cpu_ns(worker) : 0;
    if (pinned) sched_setaffinity(0, sizeof before, &before);
    if (c >= 0) close(c);
    stop_server(s);
    if (!ok) return;
    *latency = median(t);
    *rate = samples / total;
    if (cpu_per_text != nullptr && cpu1 > cpu0) *cpu_per_text = (cpu1 - cpu0) / samples / 1e3;
}

// Opens n reporter connections, each writing its name (n above 300 reuse the first 300
// names) and staying open. Returns the sockets; the caller closes them.
std::vector<int> open_reporters(const Server& s, int n, const std::string& prefix) {
    std::vector<int> socks;
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s.port);
        if (c < 0) break;
        send_text(c, prefix + std::to_string(i % stat_max_entries));
        socks.push_back(c);
    }
    return socks;
}

void close_all(std::vector<int>& socks) {
    for (int c : socks) close(c);
    socks.clear();
}

// n reporters connect at once, each writing its name and staying; the time until the server
// runs a worker for every one of them, in ms. With names_late, all of them connect first and
// then write their names (as reporters whose names lag behind their connects: a name that
// comes through a pipe, or many hosts behind one address coming back together).
double burst(Kind kind, int n, bool names_late = false) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    double t0 = now();
    std::vector<int> socks;
    if (names_late) {
        for (int i = 0; i < n; ++i) {
            int c = connect_reporter(s.port);
            if (c < 0) break;
            socks.push_back(c);
        }
        for (size_t i = 0; i < socks.size(); ++i)
            send_text(socks[i], "burst-" + std::to_string(i % stat_max_entries));
    } else {
        socks = open_reporters(s, n, "burst-");
    }
    bool done = static_cast<int>(socks.size()) == n &&
                poll_until([&] { return live_children(s.pid) >= n; }, 60.0);
    double t1 = now();
    close_all(socks);
    stop_server(s);
    return done ? (t1 - t0) * 1e3 : failed;
}

// A field of /proc/PID/smaps_rollup in kB, or NaN.
double rollup_kb(pid_t pid, const char* field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    std::istringstream in(read_file(path));
    std::string line;
    const size_t len = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::atof(line.c_str() + len + 1);
    }
    return failed;
}

// Whether every child of pid is asleep (a worker waiting for its reporter's next text).
bool children_asleep(pid_t pid, int n) {
    std::vector<pid_t> kids = children_of(pid);
    if (static_cast<int>(kids.size()) < n) return false;
    for (pid_t kid : kids) {
        if (process_state(kid) != 'S') return false;
    }
    return true;
}

// n idle workers (registered, no text yet); the median Pss and Private_Dirty of one, in kB.
void idle_memory(Kind kind, int n, double* pss, double* dirty) {
    *pss = *dirty = failed;
    Server s = start_server(kind);
    if (s.pid <= 0) return;
    std::vector<int> socks = open_reporters(s, n, "idle-");
    if (static_cast<int>(socks.size()) == n &&
        poll_until([&] { return children_asleep(s.pid, n); }, 60.0)) {
        std::vector<double> p, d;
        for (pid_t kid : children_of(s.pid)) {
            p.push_back(rollup_kb(kid, "Pss"));
            d.push_back(rollup_kb(kid, "Private_Dirty"));
        }
        *pss = median(p);
        *dirty = median(d);
    }
    close_all(socks);
    stop_server(s);
}

// A segment made under key with n current entries of the longest name and values text;
// nullptr when it cannot be made. *id is the segment's id, to remove it.
STATtable* full_table(key_t key, int n, int* id) {
    *id = shmget(key, stat_table_size, IPC_CREAT | stat_shm_mode);
    if (*id < 0) return nullptr;
    segments.push_back(*id);
    void* at = shmat(*id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        remove_segment(*id);
        return nullptr;
    }
    auto* table = static_cast<STATtable*>(at);
    for (int i = 0; i < n; ++i) {
        STATentry& e = table->entry[i];
        std::memset(e.name, 'a' + i % 26, stat_name_size - 1);
        e.name[stat_name_size - 1] = '\0';
        char serial[16];
        std::snprintf(serial, sizeof serial, "%03d", i % 1000);  // distinct names
        std::memcpy(e.name, serial, 3);
        std::memset(e.values, '0' + i % 10, stat_values_size - 1);
        e.values[stat_values_size - 1] = '\0';
        stat_store(e.active, 1);
    }
    stat_store(table->count, n);
    return table;
}

// The printer (Morventil or bare_tick) at interval 0 over a segment of n current entries of
// the longest name and values text; its output is read from a pipe for a fixed window and
// counted in whole ticks. Time per tick in µs.
double printer_tick(Kind kind, int n) {
    key_t key = fresh_key(0x5b000000, "bench_service");
    int id = -1;
    STATtable* table = full_table(key, n, &id);
    if (table == nullptr) return failed;
    const double tick_bytes = 85 + n * (63 + 1 + 499 + 1) + 1;

    int pipe_fds[2];
    if (pipe(pipe_fds) < 0) {
        shmdt(table);
        remove_segment(id);
        return failed;
    }
    std::vector<std::string> argv =
        kind == project ? std::vector<std::string>{opt.morventil, std::to_string(key), "0"}
                        : std::vector<std::string>{opt.bare_tick, std::to_string(key)};
    pid_t pid = spawn(argv, pipe_fds[1], -1);
    close(pipe_fds[1]);
    static char buf[1 << 16];
    auto read_for = [&](double seconds) {
        double bytes = 0;
        const double end = now() + seconds;
        while (now() < end) {
            ssize_t got = read(pipe_fds[0], buf, sizeof buf);
            if (got <= 0) return -1.0;
            bytes += static_cast<double>(got);
        }
        return bytes;
    };
    double result = failed;
    if (pid > 0 && read_for(opt.tick_window / 5) >= 0) {  // start-up and warm-up
        double t0 = now();
        double bytes = read_for(opt.tick_window);
        double t1 = now();
        if (bytes > tick_bytes) result = (t1 - t0) / (bytes / tick_bytes) * 1e6;
    }
    if (pid > 0) end_process(pid);
    close(pipe_fds[0]);
    shmdt(table);
    remove_segment(id);
    return result;
}

// The real reporter program, started once per sample with a new name: the time from its start
// until its name is in the table, in ms (a process start, a connection, one write).
double client_to_registered(Kind kind, int samples) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    std::vector<double> t;
    for (int k = 0; k < samples && k < stat_max_entries; ++k) {
        const std::string name = "client-" + std::to_string(k);
        STATentry& e = s.table->entry[k];
        double t0 = now();
        pid_t pid = spawn({opt.client, "-h", "127.0.0.1", "-p", std::to_string(s.port), "-n", name,
                           "-v", "values of " + name},
                          -1, -1);
        bool ok = pid > 0 && spin_until([&] { return name_is(e, name); }, 10.0);
        double t1 = now();
        if (pid > 0) end_process(pid);
        if (!ok) break;
        t.push_back((t1 - t0) * 1e3);
    }
    stop_server(s);
    return static_cast<int>(t.size()) == std::min(samples, stat_max_entries) ? median(t) : failed;
}

// One scrape over loopback: GET /metrics, the whole answer read to its end; with gzip it asks
// for a compressed answer as Prometheus does (bare_scrape answers plain all the same). The
// time in µs, or NaN unless the answer is a 200.
double scrape_once(int port, bool gzip = false) {
    double t0 = now();
    int c = connect_reporter(port);
    if (c < 0) return failed;
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (gzip ? "Accept-Encoding: gzip\r\n" : "") +
                                "Connection: close\r\n\r\n";
    bool ok = send_text(c, request);
    std::string answer;
    char buf[1 << 16];
    for (int reads = 0; ok && reads < 100000; ++reads) {
        ssize_t got = read(c, buf, sizeof buf);
        if (got <= 0) break;
        answer.append(buf, static_cast<size_t>(got));
    }
    double t1 = now();
    close(c);
    return ok && answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") != std::string::npos
               ? (t1 - t0) * 1e6
               : failed;
}

// The exporter (or bare_scrape) over a table of 300 current entries of the longest texts, one
// of which changes before every scrape (the exporter serves an unchanged table's body again):
// the median time of one scrape, in µs.
double scrape(Kind kind, int samples, bool gzip) {
    key_t key = fresh_key(0x5b000000, "bench_service");
    int id = -1;
    STATtable* table = full_table(key, stat_max_entries, &id);
    if (table == nullptr) return failed;
    int port = free_port("bench_service");
    std::vector<std::string> argv =
        kind == project
            ? std::vector<std::string>{opt.exporter, "-k", std::to_string(key), "--listen",
                                       "127.0.0.1:" + std::to_string(port)}
            : std::vector<std::string>{opt.bare_scrape, std::to_string(key), std::to_string(port)};
    pid_t pid = spawn(argv, -1, -1);
    double result = failed;
    // Ready once a scrape is answered.
    if (pid > 0 && poll_until([&] { return !std::isnan(scrape_once(port)); }, 10.0)) {
        std::vector<double> t;
        for (int k = 0; k < samples; ++k) {
            table->entry[0].values[0] = static_cast<char>('1' + k % 9);
            t.push_back(scrape_once(port, gzip));
        }
        if (std::none_of(t.begin(), t.end(), [](double x) { return std::isnan(x); }))
            result = median(t);
    }
    if (pid > 0) end_process(pid);
    shmdt(table);
    remove_segment(id);
    return result;
}

// ---------------------------------------------------------------------------------------

bool executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_service [--smoke] [--rounds N] [--brellix PATH] [--client PATH]\n"
                 "                     [--morventil PATH] [--bare-server PATH] [--bare-tick PATH]\n"
                 "                     [--bare-scrape PATH] [--exporter PATH] [--only TEXT]\n");
    std::exit(2);
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--smoke")
            opt.smoke = true;
        else if (a == "--rounds")
            opt.rounds = std::max(1, std::min(100, std::atoi(value().c_str())));
        else if (a == "--brellix")
            opt.brellix = value();
        else if (a == "--client")
            opt.client = value();
        else if (a == "--morventil")
            opt.morventil = value();
        else if (a == "--bare-server")
            opt.bare_server = value();
        else if (a == "--bare-tick")
            opt.bare_tick = value();
        else if (a == "--bare-scrape")
            opt.bare_scrape = value();
        else if (a == "--exporter")
            opt.exporter = value();
        else if (a == "--only")
            opt.only = value();
        else
            usage();
    }
    if (opt.smoke) {
        opt.rounds = 1;
        opt.registrations = 20;
        opt.latency_samples = 5;
        opt.client_samples = 2;
        opt.scrapes = 5;
        opt.values_samples = 20;
        opt.burst_small = 20;
        opt.burst_large = 40;
        opt.idle_workers = 10;
        opt.tick_window = 0.05;
    }
}

// Raises the descriptor limit, and the process limit that a burst's workers count against,
// to their hard limits; returns the descriptor limit now in force.
rlim_t raise_descriptor_limit() {
    rlimit r{};
    getrlimit(RLIMIT_NPROC, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NPROC, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// Whether this kernel offers the /proc file name (under the driver's own entry) that some rows
// read; a row without it is skipped rather than left waiting.
bool proc_offers(const char* name) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/%s", getpid(), name);
    if (std::strcmp(name, "children") == 0)
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
    return access(path, R_OK) == 0;
}

// Whether this host can connect over ::1 (a listening socket there and a connection to it).
bool ipv6_loopback() {
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    if (l < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    bool ok = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (ok) {
        int c = socket(AF_INET6, SOCK_STREAM, 0);
        ok = c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (c >= 0) close(c);
    }
    close(l);
    return ok;
}

std::string cpu_model() {
    std::istringstream in(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    for (const std::string* p : {&opt.brellix, &opt.client, &opt.morventil, &opt.bare_server,
                                 &opt.bare_tick, &opt.bare_scrape}) {
        if (!executable(*p)) {
            std::fprintf(stderr, "bench_service: not an executable: %s\n", p->c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::set_terminate([] { on_signal(0); });
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    rlim_t descriptors = raise_descriptor_limit();
    char dir_template[] = "/tmp/bench_service.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("bench_service: mkdtemp");
        return 2;
    }
    temp_dir = dir_template;

    char date[64];
    std::time_t t = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    std::printf("Run of %s on %ld CPUs (%s), %d round%s%s; descriptor limit %lu.\n\n", date,
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), opt.rounds,
                opt.rounds == 1 ? "" : "s", opt.smoke ? ", smoke counts" : "",
                static_cast<unsigned long>(descriptors));
    std::printf(
        "Ratio per round, > 1 = project better: project/bare for rates, bare/project "
        "for times and memory.\n\n");
    std::printf("| figure | project | bare | ratio |\n|---|---|---|---|\n");
    std::fflush(stdout);

    const int n = opt.registrations;
    const bool children_list = proc_offers("children");
    const std::string no_children = "skipped: no /proc/PID/task/TID/children";
    const bool ipv6 = ipv6_loopback();
    // The registration and burst rows, from 127.0.0.1 and then from ::1 (titles marked so).
    for (int family : {AF_INET, AF_INET6}) {
        reporter_family = family;
        const std::string over = family == AF_INET6 ? ", over ::1" : "";
        if (family == AF_INET6 && !ipv6) {
            skipped_row("registrations/s" + over, "skipped: no IPv6 loopback");
            skipped_row("burst" + over, "skipped: no IPv6 loopback");
            continue;
        }
        row("registrations/s, " + std::to_string(n) + " new names" + over, higher,
            [&](Kind k) { return registration_new(k, n, nullptr); });
        if (!proc_offers("schedstat")) {
            skipped_row("main-process CPU µs per registration, new names" + over,
                        "skipped: no /proc/PID/schedstat");
        } else {
            row("main-process CPU µs per registration, new names" + over, lower, [&](Kind k) {
                double cpu = failed;
                return std::isnan(registration_new(k, n, &cpu)) ? failed : cpu;
            });
        }
        if (!children_list)
            skipped_row("registrations/s, known names" + over, no_children);
        else
            row("registrations/s, " + std::to_string(n) + " known names" + over, higher,
                [&](Kind k) { return registration_known(k, n); });
        if (family == AF_INET) {
            row("connect-to-visible µs, one reporter", lower,
                [&](Kind k) { return connect_to_visible(k, opt.latency_samples); });
            row("client start-to-registered ms, the real reporter", lower,
                [&](Kind k) { return client_to_registered(k, opt.client_samples); });
        }
        for (int b : {opt.burst_small, opt.burst_large}) {
            const std::string title = "burst of " + std::to_string(b) + " reporters";
            // The driver holds b sockets, the server's workers one each.
            if (!children_list) {
                skipped_row(title + over + ", ms", no_children);
                continue;
            }
            if (descriptors < static_cast<rlim_t>(b) + 64) {
                skipped_row(title + over + ", ms",
                            "skipped: descriptor limit " + std::to_string(descriptors));
                continue;
            }
            row(title + over + ", ms", lower, [&](Kind k) { return burst(k, b); });
            row(title + over + ", names after all connects, ms", lower,
                [&](Kind k) { return burst(k, b, true); });
        }
    }
    reporter_family = AF_INET;
    row("values-text latency µs", lower, [&](Kind k) {
        double latency, rate;
        values_texts(k, opt.values_samples, &latency, &rate);
        return latency;
    });
    row("values texts/s, one worker", higher, [&](Kind k) {
        double latency, rate;
        values_texts(k, opt.values_samples, &latency, &rate);
        return rate;
    });
    if (!children_list || !proc_offers("schedstat")) {
        skipped_row("worker CPU µs per values text", "skipped: no children list or schedstat");
    } else {
        row("worker CPU µs per values text", lower, [&](Kind k) {
            double latency, rate, cpu;
            values_texts(k, opt.values_samples, &latency, &rate, &cpu);
            return cpu;
        });
    }
    const std::string idle = std::to_string(opt.idle_workers) + " idle workers";
    if (!children_list || !proc_offers("smaps_rollup")) {
        skipped_row("idle worker memory", "skipped: no children list or smaps_rollup in /proc");
    } else {
        row("idle worker Pss kB, " + idle, lower, [&](Kind k) {
            double pss, dirty;
            idle_memory(k, opt.idle_workers, &pss, &dirty);
            return pss;
        });
        row("idle worker Private_Dirty kB, " + idle, lower, [&](Kind k) {
            double pss, dirty;
            idle_memory(k, opt.idle_workers, &pss, &dirty);
            return dirty;
        });
    }
    for (int entries : {10, 100, 300}) {
        row("printer tick µs, " + std::to_string(entries) + " full entries", lower,
            [&](Kind k) { return printer_tick(k, entries); });
    }
    const std::string scrape_title = "exporter scrape µs, 300 full entries";
    if (opt.exporter.empty())
        skipped_row(scrape_title, "skipped: no --exporter given");
    else if (!executable(opt.exporter))
        skipped_row(scrape_title, "skipped: " + opt.exporter + " not found");
    else
        row(scrape_title, lower, [&](Kind k) { return scrape(k, opt.scrapes, false); });
    const std::string gzip_title = "exporter scrape µs, 300 full entries, gzip asked";
    if (executable(opt.exporter))
        row(gzip_title, lower, [&](Kind k) { return scrape(k, opt.scrapes, true); });

    rmdir(temp_dir.c_str());
    if (any_failed) std::fprintf(stderr, "bench_service: a measurement did not complete (n/a)\n");
    return any_failed ? 1 : 0;
}

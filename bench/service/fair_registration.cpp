// fair_registration: how long a reporter of one address waits for its registration while
// another address floods the server, when the server has a small share of the CPU.
//
// For every row (what 127.0.0.2 does) and every server binary given, it starts the server on
// a fresh key and free port, pinned to one CPU (--cpu; by default the last one the driver may
// use) beside --burners CPU burners on that CPU (plain shell loops, as scripts/
// test-under-load.sh runs them); the driver and the flood run on the driver's other CPUs.
// The rows:
//   idle:  nothing else connects;
//   flood: one process of 4 threads connects from 127.0.0.2, writes a name (50 names a
//          thread, over and over) and closes, without pause;
//   churn: 8 processes connect from 127.0.0.2, each time with a name never used before, and
//          close, without pause.
// After the flood's warm-up (2 s), a reporter of 127.0.0.3 connects, writes a new name and
// waits until its connect line is in the server's log, then closes: 20 such registrations
// one after another, 100 ms apart, each bounded by --bound seconds (60). Registered means
// that line, rather than the name in the segment: the server writes the name before it forks,
// while the connect line is the worker's own, so it counts the fork and the worker's first
// run, which the reporter's first text waits for too. A cell shows the median and the worst
// of them in ms; a registration that does not come within the bound counts as the bound and
// the cell says how many did not.
//
//   fair_registration --brellix PATH [--brellix PATH ...] [--rows idle,flood,churn]
//                     [--burners N] [--cpu N] [--samples N] [--bound SECONDS] [--smoke]
//
// --smoke: the flood row alone, 3 registrations, 1 burner, a bound of 20 s and a warm-up of
// 0.5 s, to check that it runs. The progress of each cell (the flood's connections and failed
// connects, each registration's time) goes to standard error. Exit status 0 when every cell
// completed (a registration past its bound is a figure, not a failure), 1 otherwise, 2 on a
// wrong command line. Every run ends what it started by pid (the driver is a child subreaper,
// so it also collects the server's workers) and removes the segment and the log it made.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_info.h"
#include "server_start.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using support::now_seconds;

// What the flooding address does in a row: processes of threads, each connecting, writing a
// name and closing in a loop; with new_names every name is one never used before.
struct Row {
    std::string key;
    std::string title;
    int processes;
    int threads;
    bool new_names;
};

const std::vector<Row> all_rows{
    {"idle", "nothing", 0, 0, false},
    {"flood", "connect, name, close from 4 threads", 1, 4, false},
    {"churn", "connect, new name, close from 8 processes", 8, 1, true},
};

struct Settings {
    std::vector<std::string> servers;
    std::vector<std::string> rows{"idle", "flood", "churn"};
    int burners = 2;
    int cpu = -1;  // -1: the last CPU the driver may use
    int samples = 20;
    double bound = 60;   // seconds a registration may take
    double warmup = 2;   // seconds of flood before the first registration
    double pause = 0.1;  // seconds between registrations
};
Settings opt;

constexpr const char* flooder = "127.0.0.2";
constexpr const char* reporter = "127.0.0.3";

// ---- what a run made, so that every way out of it can end and remove it --------------------

constexpr int most_started = 128;
std::atomic<pid_t> started[most_started];  // 0: a free slot
std::atomic<int> segment_id{-1};
char log_path[64];  // the running server's log, or empty

void record(pid_t pid) {
    for (auto& slot : started) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid)) return;
    }
}

void forget(pid_t pid) {
    for (auto& slot : started) {
        pid_t was = pid;
        if (slot.compare_exchange_strong(was, 0)) return;
    }
}

// Kills pid, which the driver started, and collects it.
void kill_started(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    support::reap(pid, 5s);
    forget(pid);
}

void on_signal(int) {
    for (auto& slot : started)
        if (pid_t pid = slot.load(); pid > 0) kill(pid, SIGKILL);
    if (int id = segment_id.load(); id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (log_path[0] != '\0') unlink(log_path);
    _exit(3);
}

// ---- CPUs ----------------------------------------------------------------------------------

std::string cpu_list(const cpu_set_t& set) {
    std::string text;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

cpu_set_t one_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// ---- the processes beside the server -------------------------------------------------------

// A CPU burner on cpu: a shell loop, as the load script's; -1 when it cannot be started.
pid_t start_burner(int cpu) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t set = one_cpu(cpu);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        close_range(3, ~0u, 0);
        execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) record(pid);
    return pid;
}

// The flood's counters, in a mapping shared with its processes.
struct FloodCounters {
    std::atomic<long> named;   // connections that wrote their name
    std::atomic<long> failed;  // connects that failed
};

struct Flood {
    std::vector<pid_t> pids;
    FloodCounters* counters = nullptr;
};

[[noreturn]] void flood_process(const Row& row, int process, uint16_t port, FloodCounters& c) {
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
        threads.emplace_back([&, t] {
            const int thread = process * row.threads + t;
            for (long k = 0;; ++k) {
                int s = support::tcp_connect_from(flooder, port);
                if (s < 0) {
                    ++c.failed;
                    usleep(1000);
                    continue;
                }
                const std::string name =
                    row.new_names ? "churn-" + std::to_string(thread) + "-" + std::to_string(k)
                                  : "flood-" + std::to_string(thread * 50 + k % 50);
                if (support::send_bytes(s, name)) ++c.named;
                close(s);
            }
        });
    }
    for (auto& t : threads) t.join();  // never: the driver kills the process
    _exit(0);
}

// Starts the row's flood against port; false when a process could not be started (those
// started are in f, for stop_flood).
bool start_flood(Flood& f, const Row& row, uint16_t port) {
    void* map = mmap(nullptr, sizeof(FloodCounters), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    f.counters = new (map) FloodCounters{};
    for (int p = 0; p < row.processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close_range(3, ~0u, 0);  // none of the driver's reporter or log
            flood_process(row, p, port, *f.counters);
        }
        if (pid < 0) return false;
        record(pid);
        f.pids.push_back(pid);
    }
    return true;
}

// Kills the flood's processes (their connections go with them) and frees f; the counters
// are updated at every connection, so nothing is lost.
void stop_flood(Flood& f) {
    for (pid_t pid : f.pids) kill_started(pid);
    f.pids.clear();
    if (f.counters != nullptr) munmap(f.counters, sizeof(FloodCounters));
    f.counters = nullptr;
}

// ---- the server ----------------------------------------------------------------------------

struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    int shm_id = -1;
    STATtable* table = nullptr;
    int log_fd = -1;  // read by the driver, from where it last read
};

// Starts path on a fresh key and port, pinned to cpu, logging to a file; waits for its ready
// line. pid -1 when it did not come up.
Server start_server(const std::string& path, int cpu) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Server s;
        key_t key = support::unused_key();
        s.port = support::free_port();
        std::snprintf(log_path, sizeof log_path, "/tmp/fair_registration.XXXXXX");
        int log_fd = mkstemp(log_path);
        if (log_fd < 0) {
            log_path[0] = '\0';
            return Server{};
        }
        support::SpawnOptions how;
        how.out_fd = how.err_fd = log_fd;
        how.die_with_parent = true;
        how.close_others = true;
        s.pid = support::spawn(
            path, {path, "-k", std::to_string(key), "-p", std::to_string(s.port)}, how);
        close(log_fd);
        if (s.pid > 0) record(s.pid);
        // Before any connection, so that every worker it forks inherits the CPU.
        const cpu_set_t set = one_cpu(cpu);
        const bool pinned = s.pid > 0 && sched_setaffinity(s.pid, sizeof set, &set) == 0;
        const service_bench::StartSeen seen =
            pinned ? service_bench::wait_for_start(log_path, support::brellix_ready_line, 10s)
                   : service_bench::StartSeen::nothing;
        if (seen == service_bench::StartSeen::ready) {
            s.table = service_bench::attach_segment(key, &s.shm_id);
            segment_id = s.shm_id;
            s.log_fd = open(log_path, O_RDONLY | O_CLOEXEC);
        }
        if (s.table != nullptr && s.log_fd >= 0) return s;
        if (!pinned && s.pid > 0)
            std::fprintf(stderr, "fair_registration: cannot pin to CPU %d\n", cpu);
        if (s.pid > 0) {
            support::end_process(s.pid, 2s);
            forget(s.pid);
        }
        if (s.table != nullptr) shmdt(s.table);
        if (s.shm_id >= 0) shmctl(s.shm_id, IPC_RMID, nullptr);
        if (s.log_fd >= 0) close(s.log_fd);
        segment_id = -1;
        unlink(log_path);
        log_path[0] = '\0';
        if (!pinned || seen != service_bench::StartSeen::bind_failed) break;
    }
    return Server{};
}

// Ends the server, collects it and the workers it leaves behind (their reporters have gone,
// so they end by themselves; those still there after a few seconds are ended), and removes
// the segment and the log.
void stop_server(Server& s) {
    if (s.pid <= 0) return;
    support::end_process(s.pid, 2s);
    forget(s.pid);
    support::end_children(5s);
    shmdt(s.table);
    shmctl(s.shm_id, IPC_RMID, nullptr);
    segment_id = -1;
    close(s.log_fd);
    unlink(log_path);
    log_path[0] = '\0';
    s = Server{};
}

// ---- the reporter of the other address -----------------------------------------------------

// A connection from source to 127.0.0.1:port, completed by deadline (seconds on the
// monotonic clock); -1 when it was not. Its handshake waits in the kernel when the
// listener's queue is full, so the connect itself is bounded.
int connect_by(const char* source, uint16_t port, double deadline) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int on = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(s);
        return -1;
    }
    for (;;) {
        const double left = deadline - now_seconds();
        pollfd p{s, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) < 0) break;
        if (p.revents == 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) break;
        return s;
    }
    close(s);
    return -1;
}

// Appends what the log has gained since the last read to text.
void read_log(int fd, std::string& text) {
    char buf[1 << 16];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(got));
}

// One registration of a new name from the reporter's address: the seconds from its connect
// until its connect line is in the log, read every 0.1 ms (-1 when it did not come within
// the bound), and in
// *connected those until the connect completed (-1 when it did not): a connect that takes
// a second or more had its SYN dropped by a full accept queue and sent again.
double register_once(Server& s, const std::string& name, double* connected) {
    const std::string line = std::string("-> [") + reporter + "] STAT= \"" + name + "\"";
    std::string seen;
    read_log(s.log_fd, seen);  // what came before is not this registration's
    seen.clear();
    auto logged = [&] {
        const size_t from = seen.size() > line.size() ? seen.size() - line.size() : 0;
        read_log(s.log_fd, seen);
        return seen.find(line, from) != std::string::npos;
    };
    const double t0 = now_seconds(), deadline = t0 + opt.bound;
    int c = connect_by(reporter, s.port, deadline);
    *connected = c >= 0 ? now_seconds() - t0 : -1;
    const bool registered =
        c >= 0 && support::send_bytes(c, name) &&
        support::poll_until(logged, std::chrono::duration<double>(deadline - now_seconds()), 100us);
    const double t1 = now_seconds();
    if (c >= 0) close(c);
    return registered ? t1 - t0 : -1;
}

// ---- one cell ------------------------------------------------------------------------------

std::string ms_text(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ms >= 100 ? "%.0f" : "%.1f", ms);
    return buf;
}

struct Cell {
    bool completed = false;
    std::vector<double> ms;  // each registration's, the bound for those that did not come
    int over = 0;            // how many did not come within the bound
    long named = 0, failed = 0;
    double seconds = 0;  // of flood
};

Cell run_cell(const std::string& path, const Row& row, int cpu, int serial) {
    Cell cell;
    Server s = start_server(path, cpu);
    if (s.pid <= 0) return cell;
    std::vector<pid_t> burners;
    bool ok = true;
    for (int b = 0; b < opt.burners && ok; ++b) {
        pid_t pid = start_burner(cpu);
        ok = pid > 0;
        if (ok) burners.push_back(pid);
    }
    Flood flood;
    const double t0 = now_seconds();
    ok = ok && start_flood(flood, row, s.port);
    if (ok && row.processes > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    for (int k = 0; ok && k < opt.samples; ++k) {
        const std::string name = "fair-" + std::to_string(serial) + "-" + std::to_string(k);
        double connected = -1;
        const double took = register_once(s, name, &connected);
        cell.ms.push_back(took < 0 ? opt.bound * 1e3 : took * 1e3);
        cell.over += took < 0;
        std::fprintf(stderr,
                     "fair_registration: %s: %s: registration %d: %s (connected after %.1f ms)\n",
                     path.c_str(), row.key.c_str(), k + 1,
                     took < 0 ? "not within the bound" : (ms_text(took * 1e3) + " ms").c_str(),
                     connected * 1e3);
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.pause));
    }
    cell.seconds = now_seconds() - t0;
    if (flood.counters != nullptr) {
        cell.named = flood.counters->named.load();
        cell.failed = flood.counters->failed.load();
    }
    stop_flood(flood);
    for (pid_t pid : burners) kill_started(pid);
    stop_server(s);
    cell.completed = ok && static_cast<int>(cell.ms.size()) == opt.samples;
    return cell;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A cell's two columns: the median and the worst, the worst saying how many registrations
// did not come within the bound.
std::string cell_text(const Cell& c) {
    if (!c.completed) return "n/a | n/a";
    std::string worst = ms_text(*std::max_element(c.ms.begin(), c.ms.end()));
    if (c.over > 0) worst = "> " + worst + " (" + std::to_string(c.over) + " not within it)";
    return ms_text(median(c.ms)) + " | " + worst;
}

// ---- the command line ----------------------------------------------------------------------

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: fair_registration --brellix PATH [--brellix PATH ...] [--rows LIST]\n"
        "                         [--burners N] [--cpu N] [--samples N] [--bound SECONDS]\n"
        "                         [--smoke]\n");
    std::exit(2);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--brellix")
            opt.servers.push_back(value());
        else if (a == "--rows")
            opt.rows = split(value());
        else if (a == "--burners")
            opt.burners = std::clamp(std::atoi(value()), 0, 16);
        else if (a == "--cpu")
            opt.cpu = std::atoi(value());
        else if (a == "--samples")
            opt.samples = std::clamp(std::atoi(value()), 1, 1000);
        else if (a == "--bound")
            opt.bound = std::clamp(std::atof(value()), 1.0, 600.0);
        else if (a == "--smoke")
            opt.rows = {"flood"}, opt.samples = 3, opt.burners = 1, opt.bound = 20,
            opt.warmup = 0.5;
        else
            usage();
    }
    if (opt.servers.empty() || opt.cpu < -1 || opt.cpu >= CPU_SETSIZE) usage();
    for (const std::string& key : opt.rows)
        if (std::none_of(all_rows.begin(), all_rows.end(),
                         [&](const Row& r) { return r.key == key; }))
            usage();
    for (const std::string& p : opt.servers) {
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "fair_registration: not an executable: %s\n", p.c_str());
            std::exit(2);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The server inherits the driver's descriptor limit: its hard limit, as a service's.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    setrlimit(RLIMIT_NOFILE, &limit);

    // The server's CPU, and the driver's (and so the flood's) the others it may use.
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) {
        std::perror("fair_registration: sched_getaffinity");
        return 2;
    }
    int cpu = opt.cpu;
    for (int c = CPU_SETSIZE - 1; cpu < 0 && c >= 0; --c)
        if (CPU_ISSET(c, &mine)) cpu = c;
    cpu_set_t others = mine;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) != 0) {
        std::perror("fair_registration: sched_setaffinity");
        return 2;
    }
    if (CPU_COUNT(&others) == 0) others = mine;

    std::printf(
        "Run of %s on %ld CPUs (%s): the server pinned to CPU %d beside %d CPU burner%s, the "
        "driver and the flood on CPU%s %s; %d registration%s of a reporter of %s a cell, each "
        "until its connect line is in the server's log (at most %g s), in ms.\n",
        support::utc_minute().c_str(), sysconf(_SC_NPROCESSORS_ONLN), support::cpu_model().c_str(),
        cpu, opt.burners, opt.burners == 1 ? "" : "s", CPU_COUNT(&others) == 1 ? "" : "s",
        cpu_list(others).c_str(), opt.samples, opt.samples == 1 ? "" : "s", reporter, opt.bound);
    for (size_t k = 0; k < opt.servers.size(); ++k)
        std::printf("%c = %s\n", static_cast<char>('A' + k), opt.servers[k].c_str());
    std::printf("\n| what %s does |", flooder);
    for (size_t k = 0; k < opt.servers.size(); ++k)
        std::printf(" %c median | %c worst |", static_cast<char>('A' + k),
                    static_cast<char>('A' + k));
    std::printf("\n|---|");
    for (size_t k = 0; k < opt.servers.size(); ++k) std::printf("---|---|");
    std::printf("\n");
    std::fflush(stdout);

    bool all = true;
    int serial = 0, row_number = 0;
    for (const std::string& key : opt.rows) {
        const Row& row = *std::find_if(all_rows.begin(), all_rows.end(),
                                       [&](const Row& r) { return r.key == key; });
        std::vector<std::string> texts(opt.servers.size());
        for (size_t j = 0; j < opt.servers.size(); ++j, ++serial) {
            // The order of the servers swapped from row to row.
            const size_t k = row_number % 2 == 0 ? j : opt.servers.size() - 1 - j;
            Cell c = run_cell(opt.servers[k], row, cpu, serial);
            all = all && c.completed;
            texts[k] = cell_text(c);
            std::fprintf(stderr,
                         "fair_registration: %c %s: %s; the flood named %ld connections in %.1f "
                         "s (%.0f/s), %ld connects failed\n",
                         static_cast<char>('A' + k), row.key.c_str(), texts[k].c_str(), c.named,
                         c.seconds, c.seconds > 0 ? c.named / c.seconds : 0.0, c.failed);
        }
        ++row_number;
        std::string line = "| " + row.title + " |";
        for (const std::string& text : texts) line += " " + text + " |";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return all ? 0 : 1;
}

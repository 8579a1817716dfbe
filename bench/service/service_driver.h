// What bench_service's measurements run on: its settings, the programs it starts (each one
// recorded, so that every way out of the run ends it), the servers on their segments, the
// reporters the driver plays itself, and the full segments it makes for printers and
// scrapers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support.h"

namespace service_bench {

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
extern Settings opt;

// Which program of a pair a measurement runs: the project's or the bare one beside it.
enum Kind { project, bare };

// Spins on cond (a read of shared memory, cheap) until it holds or timeout seconds pass;
// unlike support::poll_until it never sleeps, so that the moment it holds is seen at once.
template <typename Cond>
bool spin_until(Cond cond, double timeout) {
    const double end = support::now_seconds() + timeout;
    for (long i = 0;; ++i) {
        if (cond()) return true;
        if ((i & 255) == 0 && support::now_seconds() > end) return cond();
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// Sets the run up: SIGINT, SIGTERM and an uncaught exception end what it made; it is a
// child subreaper; a fault of the support library is told and handed back to its caller
// (which counts the measurement as failed); the servers' logs go to a directory of its own.
// False when that directory cannot be made.
bool begin_run();
// Removes the run's directory once every server is stopped.
void finish_run();
// Ends every program still started and removes every segment still made, then exits with
// status (only system calls: a signal handler calls it too).
[[noreturn]] void abandon_run(int status);
// A port from support::free_port; the run is abandoned with status 2 when there is none.
uint16_t port_for_server();

// Starts argv (argv[0] the path) with standard output to out_fd and standard error to
// err_fd (-1: /dev/null), recorded for abandon_run; -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, int out_fd, int err_fd);
// Ends it as support::end_process does and forgets it.
void end_program(pid_t pid);

// A server (Brellix or bare_server) on a key and port of its own, its segment attached.
struct Server {
    pid_t pid = -1;  // -1: it did not come up
    uint16_t port = 0;
    int family = AF_INET;  // of the reporters' connections: 127.0.0.1 or ::1
    int shm_id = -1;
    STATtable* table = nullptr;
    std::string log;
};

// Starts the server of kind, waits until it is ready and has made its segment, and attaches
// that. A port taken meanwhile (the server's bind fails) is given up for another, three
// times at most.
Server start_server(Kind kind, int family = AF_INET);
// Waits (bounded) for the server's workers to end after their reporters closed, ends the
// server and then the workers still there, and removes the segment and the log.
void stop_server(Server& s);

// A reporter's connection to s over its family, small writes going out at once; -1 on
// failure.
int connect_reporter(const Server& s);
bool name_is(const STATentry& e, const std::string& name);
bool current_with(const STATentry& e, const std::string& text);

// A segment made under key with n current entries of the longest name and values text,
// recorded for abandon_run; nullptr when it cannot be made. *id is its id, for drop_table.
STATtable* full_table(key_t key, int n, int* id);
// Detaches table and removes its segment.
void drop_table(STATtable* table, int id);

}  // namespace service_bench

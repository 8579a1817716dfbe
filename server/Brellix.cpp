// Brellix: the status server. The main process registers each reporter's STAT name in the
// status table and forks one worker per connection; the worker stores every values text that
// arrives in the STAT's entry and marks the entry current while the reporter stays connected.
//
//   Brellix -k shmkey [-p port] [-a rightsfile]
//
// The main process is one epoll loop over the listening socket, a signalfd for SIGCHLD,
// SIGTERM and SIGHUP, and every connection whose name has not arrived yet. It allocates
// nothing per connection and uses no stdio after start-up, but to read the rights file again
// on SIGHUP; every log line is formatted on the stack and written with one write(2), so that
// a worker touches no heap, no stdio buffer and no time zone file.
//
// Every page that either process writes after a fork becomes a private copy of the worker's
// (and costs the main process a page fault), so both write as few pages as they can: the
// main process keeps its bookkeeping in a mapping that workers do not inherit, and its other
// state on the stack; a worker writes no global of its own but its SIGTERM flag.

#include <alloca.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "intake.h"
#include "resource_limits.h"
#include "listener.h"
#include "log.h"
#include "peer_log.h"
#include "peers.h"
#include "registration.h"
#include "rights.h"
#include "run.h"
#include "serving.h"
#include "stat_entry.h"

namespace {

constexpr int events_per_wait = 256;

// Set once at start-up, before any fork, and only read after it.
int fd = -1;                        // the listening socket
int fd_signals = -1;                // signalfd of SIGCHLD, SIGTERM and SIGHUP
const char* rights_path = nullptr;  // -a: the reporting rights file, or none
int fd_epoll = -1;                  // the main loop's epoll instance

// What the main loop writes as it runs besides the peers' bookkeeping; it lives in the
// mapping that workers do not inherit (MADV_DONTFORK).
struct MainState {
    epoll_event events[events_per_wait];
};
MainState* state;  // set once at start-up

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr,
                 "Usage: %s -k shmkey [-p port (5001 default)] [-a rightsfile] "
                 "[-s silence-seconds (30 default, 0 never)] "
                 "[-l connect-lines-per-second (200 default, 0 unbounded)]\n",
                 prog);
    std::exit(-2);
}

// atoi as the C library defines it, (int)strtol, without its undefined overflow.
int to_int(const char* word) {
    return static_cast<int>(std::strtol(word, nullptr, 10));
}

// The word of an option that takes a whole number from 0 to most; anything else is a usage
// error.
long bounded_word(const char* word, long most, const char* prog) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(word, &end, 10);
    if (errno != 0 || end == word || *end != '\0' || n < 0 || n > most) Usage(prog);
    return n;
}

// ---- signals --------------------------------------------------------------------------------

void sigpipe(int) {}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// SIGCHLD, SIGTERM and SIGHUP are blocked and read from a signalfd in the main loop: no
// handler runs in the middle of a registration, a worker's end is only looked at after the
// fork has recorded it, and a worker starts with all three blocked until it has its own
// SIGTERM handler. SIGCHLD's default action is set first, as an ignored SIGCHLD would let the
// system reap workers before the main process learns how they ended.
void block_signals() {
    install(SIGCHLD, SIG_DFL, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    fd_signals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_signals < 0) err("signalfd");
}

// Logs the SIGTERM line and ends with status 0; the sockets close with the process, and the
// workers go on serving.
[[noreturn]] void sigterm() {
    mes("*** EXIT: got SIGTERM! ***");
    std::exit(0);
}

// Collects every worker that has ended (one signal may stand for several) and counts out
// each that did not count itself out (a signal ended it), clearing its entry's `active` when
// it was the entry's last live worker. An entry left with no live worker becomes idle.
void sigchld(STATtable* table) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        int w = worker_ended(pid);
        if (w >= 0) serving_end(w, table, nullptr);
    }
}

// Reads the rights file again; a bad one leaves the rights in force. Workers that the new
// rights forbid end.
void sighup(STATtable* table) {
    if (rights_path == nullptr) {
        mes("-- SIGHUP: no rights file to read again (-a)");
        return;
    }
    if (rights_read_logged(rights_path, false)) revoke_forbidden(table);
}

// Takes every signal that has arrived, SIGCHLD last so that it sees every ended worker.
void take_signals(STATtable* table) {
    signalfd_siginfo info;
    bool child = false;
    while (read(fd_signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGTERM) sigterm();
        if (info.ssi_signo == SIGHUP) sighup(table);
        if (info.ssi_signo == SIGCHLD) child = true;
    }
    if (child) sigchld(table);
}

// ---- start-up -------------------------------------------------------------------------------

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no socket becomes
// the standard error stream and carries log lines to a reporter.
void open_standard_descriptors() {
    for (int d = 0; d <= 2; ++d) {
        if (fcntl(d, F_GETFD) >= 0 || errno != EBADF) continue;
        int n = open("/dev/null", O_RDWR);  // the lowest free descriptor: d
        if (n < 0) _exit(-2);               // nowhere to report it
        if (n != d) {
            dup2(n, d);
            close(n);
        }
    }
}

// Maps the main loop's state, zeroed, where no worker inherits it; ends the process when the
// system has no memory for it.
void map_main_state() {
    void* at = mmap(nullptr, sizeof(MainState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    if (at == MAP_FAILED) err("mmap");
    if (madvise(at, sizeof(MainState), MADV_DONTFORK) < 0) err("madvise");
    state = static_cast<MainState*>(at);
}

// The main loop: accepts connections, takes their names as they arrive, registers them in
// the order they arrive, drops those whose deadline passes, collects ended workers and
// writes the summaries of suppressed lines.
// Out of line, so that its frame lies where serve_from_page_top puts it.
[[noreturn, gnu::noinline]] void serve_reporters(STATtable* table) {
    int64_t accept_rest_until = 0;
    for (;;) {
        int64_t now = now_ms();
        int64_t wake = registration_flush_log(now);
        int64_t summary = peer_log_flush(now);
        if (summary < wake) wake = summary;
        bool resting = now < accept_rest_until;
        watch_listener(!resting);
        if (resting && accept_rest_until < wake) wake = accept_rest_until;
        int64_t deadline = next_deadline();
        if (deadline < wake) wake = deadline;
        int timeout = wake == INT64_MAX ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        int n = epoll_wait(fd_epoll, state->events, events_per_wait, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            err("epoll_wait");
        }
        intake_next_round();
        bool accept_ready = false, signals = false;
        for (int i = 0; i < n; ++i) {
            uint64_t data = state->events[i].data.u64;
            if (data == event_listener) {
                accept_ready = true;
            } else if (data == event_signals) {
                signals = true;
            } else {
                take_pending_name(table, data, state->events[i].events);
            }
        }
        if (signals) take_signals(table);
        drop_expired(table, now_ms());
        if (accept_ready) accept_rest_until = accept_connections(table);
    }
}

// Runs the main loop with its frame at the top of a page of the stack. The loop's frames and
// those of a worker below them take about 2 kB: placed so they share one page, the one stack
// page that the two processes write after a fork, where they would straddle two in about
// half of the runs and cost the worker a page and the main process a fault per fork.
[[noreturn]] void serve_from_page_top(STATtable* table) {
    char here;
    auto into_page =
        reinterpret_cast<uintptr_t>(&here) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    auto* pad = static_cast<volatile char*>(alloca(into_page + 1));
    pad[0] = 0;  // keeps the room from being optimised away
    serve_reporters(table);
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
    const char* prog = argc > 0 ? argv[0] : "Brellix";
    unsigned short port = stat_default_port;
    int key = -1;
    long silence_seconds = default_silence_seconds;
    long lines_per_second = peer_log_all_rate;
    for (int i = 1; i < argc; i += 2) {
        bool is_port = std::strcmp(argv[i], "-p") == 0;
        bool is_key = std::strcmp(argv[i], "-k") == 0;
        bool is_rights = std::strcmp(argv[i], "-a") == 0;
        bool is_silence = std::strcmp(argv[i], "-s") == 0;
        bool is_lines = std::strcmp(argv[i], "-l") == 0;
        if ((!is_port && !is_key && !is_rights && !is_silence && !is_lines) || i + 1 >= argc)
            Usage(prog);
        if (is_silence) silence_seconds = bounded_word(argv[i + 1], 86400, prog);
        if (is_lines) lines_per_second = bounded_word(argv[i + 1], 1000, prog);
        if (is_port) port = static_cast<unsigned short>(to_int(argv[i + 1]));
        if (is_key) key = to_int(argv[i + 1]);
        if (is_rights) rights_path = argv[i + 1];
    }
    if (key == -1) Usage(prog);
    if (rights_path != nullptr && !rights_read_logged(rights_path, true)) std::exit(-2);

    // A socket handed over by a service manager is served as it is, on the address and port
    // the manager chose; the port option is then not used.
    fd = inherited_listener();
    if (fd < 0) fd = open_listener(port);
    set_keepalive(fd);

    install(SIGPIPE, sigpipe, SA_RESTART);
    block_signals();

    // The largest backlog: reporters that connect together wait in the queue instead of
    // having their connection attempts dropped and retried a second later. Non-blocking, so
    // that the loop accepts until the queue is empty and never waits in accept.
    if (listen(fd, SOMAXCONN) < 0) err("listen");
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) err("fcntl");

    STATtable* table = stat_table_attach(static_cast<key_t>(key));
    if (table == nullptr) {
        close(fd);
        std::exit(-2);
    }
    stat_table_empty(table);
    run_stamp(static_cast<key_t>(key));
    PeerLimits limits = peer_limits_here();
    peers_init(limits);
    serving_init(limits.workers_max);
    peer_log_init(static_cast<int>(lines_per_second));
    registration_init(silence_seconds * 1000);
    map_main_state();
    fd_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (fd_epoll < 0) err("epoll_create1");
    intake_init(fd, fd_epoll);
    watch(fd_epoll, fd_signals, event_signals);
    tzset();  // once, here: workers then format their times without reading the zone file
    mes("*** READY! ***");
    serve_from_page_top(table);
}

// Brellix: the status server. The main process registers each reporter's STAT name in the
// status table and forks one worker per connection; the worker stores every values text that
// arrives in the STAT's entry and marks the entry current while the reporter stays connected.
//
//   Brellix -k shmkey [-p port]
//
// The main process is one poll loop over the listening socket, a signalfd for SIGCHLD and
// every connection whose name has not arrived yet. It allocates nothing per connection and
// uses no stdio after start-up; every log line is formatted on the stack and written with one
// write(2), so that a worker touches no heap, no stdio buffer and no time zone file.
//
// Every page that either process writes after a fork becomes a private copy of the worker's
// (and costs the main process a page fault), so both write as few pages as they can: the
// main process keeps its bookkeeping in a mapping that workers do not inherit, and its other
// state on the stack; a worker writes no global of its own.

#include <alloca.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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

#include "escape.h"
#include "stat_table.h"

namespace {

constexpr unsigned short default_port = 5001;
constexpr int name_read_size = 100;    // the first read on a connection is the STAT name
constexpr int values_read_size = 499;  // every later read is one values text
constexpr unsigned bind_retry_seconds = 30;

// Connections whose name has not arrived yet wait in the main loop's poll set, each with a
// deadline of its own: one that sends no name within 5 seconds is dropped ("Nread"). A flood
// of such connections is bounded: at most 64 from one peer IPv4 address and 256 in all. A new
// connection beyond either cap drops the oldest pending connection of its address (or, for
// the total cap, the oldest of all), logged as "Nread" like any connection whose name never
// came; so a flood only ever costs the flooder's own oldest connections.
constexpr int name_time_limit_ms = 5000;
// The per-address cap is that high because all reporters of a host often connect from one
// address (loopback), and a busy host can hold dozens of them between connect and name.
constexpr int pending_per_address = 64;
constexpr int pending_total = 256;

// Accepts taken from the listening socket in one round of the loop, so that a burst of new
// connections cannot keep the loop from the names that have arrived.
constexpr int accepts_per_round = 64;
// After accept runs out of descriptors or memory, the listening socket rests this long: its
// queued connection keeps it readable, and trying again at once would only spin.
constexpr int accept_pause_ms = 500;

// Linux never hands out a pid at or above this (the largest pid_max it allows).
constexpr int pid_limit = 1 << 22;

// Set once at start-up, before any fork, and only read after it.
sockaddr_in sinme;    // the listening address
int fd = -1;          // the listening socket
int fd_sigchld = -1;  // signalfd on which the main process learns of ended workers

// A connection that has not sent its name yet.
struct Pending {
    int fd;
    in_addr_t peer;       // the peer's IPv4 address, network byte order
    int64_t deadline_ms;  // on the monotonic clock
};

// What the main loop writes as it runs. It lives in one anonymous mapping that workers do not
// inherit (MADV_DONTFORK): a fork does not copy it, and its writes after a fork copy no page.
struct MainState {
    Pending pending[pending_total];  // in accept order, oldest first
    int pending_count;
    pollfd fds[2 + pending_total];  // the listener, the signalfd, then the pending connections
    // Which entry each live worker serves, indexed by its pid: entry index + 1, or 0. One
    // 2-byte cell per possible pid, so recording never fails nor allocates, and only the pages
    // of pids in use are ever touched.
    int16_t worker_entry[pid_limit];
};
MainState* state;  // set once at start-up

// ---- log lines ------------------------------------------------------------------------------

// A log line being built on the stack; what does not fit is cut. Async-signal-safe.
struct Line {
    char text[512];
    size_t len = 0;

    void add(std::string_view s) {
        size_t n = s.size() < sizeof text - len ? s.size() : sizeof text - len;
        std::memcpy(text + len, s.data(), n);
        len += n;
    }
    void add_char(char c) { add(std::string_view(&c, 1)); }
    // The decimal digits of n, at least width of them (zero-padded).
    void add_decimal(long n, int width = 1) {
        char digits[24];
        char* first = digits + sizeof digits;
        unsigned long u =
            n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
        do {
            *--first = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 || digits + sizeof digits - first < width);
        if (n < 0) *--first = '-';
        add(std::string_view(first, static_cast<size_t>(digits + sizeof digits - first)));
    }
    // "Brellix-<pid>" of the calling process.
    void add_prefix() {
        add("Brellix-");
        add_decimal(getpid());
    }
    // Writes the line to the standard error stream in one write.
    void write_out() const {
        ssize_t ignored = write(2, text, len);
        (void)ignored;
    }
};

// Adds a name so that no byte of it can forge or break a log line: bytes below 0x20, 0x7F, the
// backslash and the double quote are escaped (\n, \t, \\, \", else \xNN); every other byte,
// printable ASCII and bytes from 0x80 on, is added as it is.
void add_escaped(Line& line, const char* name, size_t len) {
    static constexpr EscapeSet log_escapes =
        escape_set([](unsigned char b) { return b < 0x20 || b == 0x7F || b == '\\' || b == '"'; });
    line.len +=
        escape_bytes(line.text + line.len, sizeof line.text - line.len, name, len, log_escapes);
}

// Adds the local time t as ctime writes it: "Thu Nov 24 18:22:48 1986\n". localtime_r uses
// the time zone that main loaded once with tzset, and reads no file.
void add_ctime(Line& line, std::time_t t) {
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        line.add("(null)");  // what printing ctime's null result would show
        return;
    }
    line.add(std::string_view(days + 3 * tm.tm_wday, 3));
    line.add_char(' ');
    line.add(std::string_view(months + 3 * tm.tm_mon, 3));
    line.add_char(' ');
    if (tm.tm_mday < 10) line.add_char(' ');
    line.add_decimal(tm.tm_mday);
    line.add_char(' ');
    line.add_decimal(tm.tm_hour, 2);
    line.add_char(':');
    line.add_decimal(tm.tm_min, 2);
    line.add_char(':');
    line.add_decimal(tm.tm_sec, 2);
    line.add_char(' ');
    line.add_decimal(tm.tm_year + 1900L);
    line.add_char('\n');
}

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s -k shmkey [-p port (5001 default)]\n", prog);
    std::exit(-2);
}

// Writes one log line "Brellix-<pid>: <text>" to the standard error stream.
void mes(const char* text) {
    Line line;
    line.add_prefix();
    line.add(": ");
    line.add(text);
    line.add_char('\n');
    line.write_out();
}

// Reports a failed system call as perror does ("text: message"), then " errno= N"; the
// process goes on.
void report_error(const char* text) {
    int saved = errno;
    Line line;
    line.add(text);
    line.add(": ");
    line.add(std::strerror(saved));
    line.add("\n errno= ");
    line.add_decimal(saved);
    line.add_char('\n');
    line.write_out();
    errno = saved;
}

// Reports a failed system call like report_error and ends the process with status -2.
[[noreturn]] void err(const char* text) {
    report_error(text);
    std::exit(-2);
}

// One read of at most n bytes; a NUL is stored behind what was read, so buf holds n + 1.
ssize_t Nread(int s, char* buf, int n) {
    ssize_t got = read(s, buf, static_cast<size_t>(n));
    if (got >= 0) buf[got] = '\0';
    return got;
}

// atoi as the C library defines it, (int)strtol, without its undefined overflow.
int to_int(const char* word) {
    return static_cast<int>(std::strtol(word, nullptr, 10));
}

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- signals --------------------------------------------------------------------------------

void sigpipe(int) {}

// Logs the SIGTERM line and ends with status 0; the process's sockets close with it.
// Async-signal-safe.
void sigterm(int) {
    Line line;
    line.add_prefix();
    line.add(": *** EXIT: got SIGTERM! ***\n");
    line.write_out();
    _exit(0);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// SIGCHLD is blocked and read from a signalfd in the main loop: no handler runs per ended
// worker, and a worker's end is only looked at after the fork has recorded its entry. The
// default action is set first, as an ignored SIGCHLD would let the system reap workers
// before the main process learns how they ended.
void block_sigchld() {
    install(SIGCHLD, SIG_DFL, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    fd_sigchld = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_sigchld < 0) err("signalfd");
}

// Collects every worker that has ended (one signal may stand for several) and clears the
// `active` of the entry of each that a signal ended: it cannot have done so itself. A worker
// ended by SIGTERM exits through its handler with status 0 and keeps its entry's `active`.
void sigchld(STATtable* table) {
    // SIGCHLD does not queue: one read takes the one that is pending.
    signalfd_siginfo info;
    ssize_t ignored = read(fd_sigchld, &info, sizeof info);
    (void)ignored;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid >= pid_limit) continue;
        int index = state->worker_entry[pid] - 1;
        state->worker_entry[pid] = 0;
        if (index >= 0 && WIFSIGNALED(status)) stat_store(table->entry[index].active, 0);
    }
}

// ---- start-up -------------------------------------------------------------------------------

// Maps the main loop's state, zeroed, where no worker inherits it; ends the process when the
// system has no memory for it.
void map_main_state() {
    void* at = mmap(nullptr, sizeof(MainState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    if (at == MAP_FAILED) err("mmap");
    if (madvise(at, sizeof(MainState), MADV_DONTFORK) < 0) err("madvise");
    state = static_cast<MainState*>(at);
}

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

// Binds the listening socket to sinme, trying every 30 seconds while the port is taken.
// SO_REUSEADDR lets a server started again bind at once while connections of an earlier run
// linger on the port (TIME_WAIT, or old workers still serving); another program listening on
// the port still makes bind fail.
int open_listener() {
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) err("socket");
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) err("setsockopt");
        if (bind(s, reinterpret_cast<sockaddr*>(&sinme), sizeof sinme) == 0) return s;
        close(s);
        mes("-- Bind Error, will try again...");
        sleep(bind_retry_seconds);
    }
}

// ---- the worker -----------------------------------------------------------------------------

// Whether the entry still holds name[0..len), the name its worker was registered with; read
// within the field, whatever another process wrote there.
bool holds_name(const STATentry* entry, const char* name, size_t len) {
    return strnlen(entry->name, stat_name_size) == len && std::memcmp(entry->name, name, len) == 0;
}

// Stores a values text of n bytes: its bytes, then its closing NUL, then `active` 1, each
// store ordered after the ones before it, so that a reader that sees the entry current sees
// the whole text.
void store_values(STATentry* entry, const char* text, size_t n) {
    // `active` 0 first: a reader that sees the entry current both before and after its copy
    // then knows that no store of this text fell within the copy, unless all of it did. The
    // release fence keeps `active` 0 ahead of every store after it, the text's bytes copied
    // at full speed among them (byte-wise release stores cost the worker 15 times as much).
    stat_store(entry->active, 0);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(entry->values, text, n);
    std::atomic_ref<char>(entry->values[n]).store('\0', std::memory_order_release);
    stat_store(entry->active, 1);
}

// Adds an IPv4 address in dotted decimal, as inet_ntoa writes it (without its static buffer).
void add_ipv4(Line& line, in_addr address) {
    const auto* byte = reinterpret_cast<const unsigned char*>(&address.s_addr);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) line.add_char('.');
        line.add_decimal(byte[i]);
    }
}

void log_line(const char* what, in_addr peer, const char* name, size_t len) {
    Line line;
    line.add_prefix();
    line.add(":> ");
    line.add(what);
    line.add(" -> [");
    add_ipv4(line, peer);
    line.add("] STAT= \"");
    add_escaped(line, name, len);
    line.add("\" TIME: ");
    add_ctime(line, std::time(nullptr));
    line.write_out();
}

// The connection worker: stores each values text of the connection in entry and marks it
// current, until the reporter closes or the connection breaks, or until the entry no longer
// holds name (a server started again under the key emptied the table or handed the entry to
// another name): then it leaves the entry as it is.
void Brellix(int conn, in_addr peer, STATentry* entry, const char* name) {
    size_t len = std::strlen(name);
    log_line("Connect", peer, name, len);
    // Read into a buffer of our own: the final read (end of stream or an error) must not
    // empty the values text that the entry keeps after the reporter has gone.
    char text[values_read_size + 1];
    for (;;) {
        ssize_t n = Nread(conn, text, values_read_size);
        if (n <= 0 || !holds_name(entry, name, len)) break;
        store_values(entry, text, static_cast<size_t>(n));
    }
    close(conn);
    if (holds_name(entry, name, len)) stat_store(entry->active, 0);
    log_line("Exit", peer, name, len);
}

// Runs in the child after the fork: serves connection conn with the entry. The child keeps
// only its own connection and the standard descriptors: the listening socket, the signalfd
// and the pending connections belong to the main process (a worker that outlives it must not
// keep the port from a server started again, nor hold a stranger's connection open). The
// main process's state is not mapped here.
[[noreturn]] void serve(int conn, STATentry* entry, const char* name) {
    close_range(3, static_cast<unsigned>(conn) - 1, 0);
    close_range(static_cast<unsigned>(conn) + 1, ~0U, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) < 0) err("getpeername");
    Brellix(conn, peer.sin_addr, entry, name);
    std::exit(0);
}

// ---- registration ---------------------------------------------------------------------------

// Finds the entry whose name equals the text name[0..len) among all 300 entries, or -1.
int find_entry(STATtable* table, const char* name, size_t len) {
    for (int i = 0; i < stat_max_entries; ++i)
        if (holds_name(&table->entry[i], name, len)) return i;
    return -1;
}

// Forks the worker of connection fd_cmd for entry index and records which entry it serves; the
// main process closes fd_cmd. A failed fork is logged; the entry stays registered.
void start_worker(STATtable* table, int fd_cmd, int index, const char* name) {
    pid_t pid = fork();
    if (pid == 0) serve(fd_cmd, &table->entry[index], name);
    if (pid < 0) report_error("fork");
    if (pid > 0 && pid < pid_limit) state->worker_entry[pid] = static_cast<int16_t>(index + 1);
    close(fd_cmd);
}

// Logs that the table has no room for a new name and closes connection fd_cmd. Kept out of line,
// so that its log line takes no room in the frames of every registration.
[[gnu::noinline]] void refuse_new_name(int fd_cmd) {
    Line line;
    line.add("### Sorry, cannot listen more than: ");
    line.add_decimal(stat_max_entries);
    line.add(" STAT(s)\n");
    line.write_out();
    close(fd_cmd);
}

// Registers the name read on connection fd_cmd and starts its worker; the connection is closed
// when the name is empty or the table has no room for a new name. A new name's entry gets
// the name, then `active` 0, then `count` raised: a reader never sees a counted entry
// without its name.
void register_connection(STATtable* table, int fd_cmd, char* name) {
    size_t len = strnlen(name, name_read_size);
    if (len == 0) {
        mes("-- Empty STAT name, connection closed");
        close(fd_cmd);
        return;
    }
    if (len >= stat_name_size) len = stat_name_size - 1;  // a longer name keeps its first 63
    name[len] = '\0';
    int index = find_entry(table, name, len);
    int32_t count = -1;
    if (index < 0) {
        // The segment is writable by every local user: a count outside the table refuses
        // new names rather than write outside it.
        count = stat_load(table->count);
        if (count < 0 || count >= stat_max_entries) {
            refuse_new_name(fd_cmd);
            return;
        }
        index = count;
    }
    STATentry* entry = &table->entry[index];
    std::memcpy(entry->name, name, len + 1);
    stat_store(entry->active, 0);
    if (count >= 0) stat_store(table->count, count + 1);
    start_worker(table, fd_cmd, index, name);
}

// Takes the name of connection fd_cmd if it has arrived: one read of at most 100 bytes, as Nread,
// that never waits. Registers the name, or drops the connection ("Nread") when the read
// brings the end of the stream or fails. False while no byte has arrived.
bool take_name(STATtable* table, int fd_cmd) {
    char name[name_read_size + 1];
    ssize_t n = recv(fd_cmd, name, name_read_size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        mes("Nread");
        close(fd_cmd);
        return true;
    }
    name[n] = '\0';
    register_connection(table, fd_cmd, name);
    return true;
}

// ---- pending connections --------------------------------------------------------------------

void remove_pending(int i) {
    std::memmove(&state->pending[i], &state->pending[i + 1],
                 static_cast<size_t>(state->pending_count - i - 1) * sizeof state->pending[0]);
    --state->pending_count;
}

// Drops pending connection i, whose name never came.
void drop_pending(int i) {
    mes("Nread");
    close(state->pending[i].fd);
    remove_pending(i);
}

// Adds connection s from peer to the pending set, first dropping the oldest pending
// connection of that peer, or of all, when a cap is reached.
void add_pending(int s, in_addr_t peer, int64_t now) {
    int oldest_of_peer = -1, of_peer = 0;
    for (int i = 0; i < state->pending_count; ++i) {
        if (state->pending[i].peer != peer) continue;
        if (oldest_of_peer < 0) oldest_of_peer = i;
        ++of_peer;
    }
    if (of_peer >= pending_per_address)
        drop_pending(oldest_of_peer);
    else if (state->pending_count >= pending_total)
        drop_pending(0);
    state->pending[state->pending_count++] = Pending{s, peer, now + name_time_limit_ms};
}

// Takes the names that have arrived, in accept order; ready[i] is pending[i]'s poll result.
void take_names(STATtable* table, const pollfd* ready, int n) {
    for (int i = 0; i < n; ++i) {
        if (ready[i].revents == 0) continue;
        int s = ready[i].fd;
        if (!take_name(table, s)) continue;
        for (int j = 0; j < state->pending_count; ++j) {
            if (state->pending[j].fd != s) continue;
            remove_pending(j);
            break;
        }
    }
}

// Drops the pending connections whose deadline has passed (the oldest come first).
void drop_expired(int64_t now) {
    while (state->pending_count > 0 && state->pending[0].deadline_ms <= now) drop_pending(0);
}

// Accepts the connections waiting on the listening socket and tries each one's name at once
// (it has often arrived with the connection). Returns the time until which accepting rests:
// now, or later after a shortage of descriptors or memory.
int64_t accept_connections(STATtable* table) {
    for (int k = 0; k < accepts_per_round; ++k) {
        sockaddr_in frominet{};
        socklen_t len = sizeof frominet;
        int fd_cmd = accept(fd, reinterpret_cast<sockaddr*>(&frominet), &len);
        if (fd_cmd < 0) {
            switch (errno) {
                case EAGAIN:
                    return 0;
                // Interrupted, or an error of the queued connection itself (the peer's
                // reset, a network fault on its path): the server is fine, accept the next.
                case EINTR:
                case ECONNABORTED:
                case ENETDOWN:
                case EPROTO:
                case ENOPROTOOPT:
                case EHOSTDOWN:
                case ENONET:
                case EHOSTUNREACH:
                case EOPNOTSUPP:
                case ENETUNREACH:
                    continue;
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    report_error("accept");
                    return now_ms() + accept_pause_ms;
                default:
                    err("accept");
            }
        }
        // A connection whose name came with it never takes a pending slot from another.
        if (!take_name(table, fd_cmd)) add_pending(fd_cmd, frominet.sin_addr.s_addr, now_ms());
    }
    return 0;
}

// The main loop: accepts connections, takes their names as they arrive, registers them in
// the order they arrive, drops those whose deadline passes, and collects ended workers.
// Out of line, so that its frame lies where serve_from_page_top puts it.
[[noreturn, gnu::noinline]] void serve_reporters(STATtable* table) {
    pollfd* fds = state->fds;
    int64_t accept_rest_until = 0;
    for (;;) {
        int64_t now = now_ms();
        bool accepting = now >= accept_rest_until;
        int64_t wake = accepting ? INT64_MAX : accept_rest_until;
        int n = state->pending_count;
        if (n > 0 && state->pending[0].deadline_ms < wake) wake = state->pending[0].deadline_ms;
        fds[0] = pollfd{accepting ? fd : -1, POLLIN, 0};
        fds[1] = pollfd{fd_sigchld, POLLIN, 0};
        for (int i = 0; i < n; ++i) fds[2 + i] = pollfd{state->pending[i].fd, POLLIN, 0};
        int timeout = wake == INT64_MAX ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        if (poll(fds, static_cast<nfds_t>(2 + n), timeout) < 0) {
            if (errno == EINTR) continue;
            err("poll");
        }
        if (fds[1].revents != 0) sigchld(table);
        take_names(table, fds + 2, n);
        drop_expired(now_ms());
        if (fds[0].revents != 0) accept_rest_until = accept_connections(table);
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
    unsigned short port = default_port;
    int key = -1;
    for (int i = 1; i < argc; i += 2) {
        bool is_port = std::strcmp(argv[i], "-p") == 0;
        bool is_key = std::strcmp(argv[i], "-k") == 0;
        if ((!is_port && !is_key) || i + 1 >= argc) Usage(prog);
        if (is_port) port = static_cast<unsigned short>(to_int(argv[i + 1]));
        if (is_key) key = to_int(argv[i + 1]);
    }
    if (key == -1) Usage(prog);

    sinme.sin_family = AF_INET;
    sinme.sin_addr.s_addr = htonl(INADDR_ANY);
    sinme.sin_port = htons(port);
    fd = open_listener();

    install(SIGPIPE, sigpipe, SA_RESTART);
    block_sigchld();
    install(SIGTERM, sigterm, 0);

    // The largest backlog: reporters that connect together wait in the queue instead of
    // having their connection attempts dropped and retried a second later. Non-blocking, so
    // that the loop accepts until the queue is empty and never waits in accept.
    listen(fd, SOMAXCONN);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    STATtable* table = stat_table_attach(static_cast<key_t>(key));
    if (table == nullptr) {
        close(fd);
        std::exit(-2);
    }
    std::memset(table, 0, stat_table_size);
    map_main_state();
    tzset();  // once, here: workers then format their times without reading the zone file
    mes("*** READY! ***");
    serve_from_page_top(table);
}

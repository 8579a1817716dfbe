// Brellix: the status server. The main process registers each reporter's STAT name in the
// status table and forks one worker per connection; the worker stores every values text that
// arrives in the STAT's entry and marks the entry current while the reporter stays connected.
//
//   Brellix -k shmkey [-p port]
//
// The main process is one epoll loop over the listening socket, a signalfd for SIGCHLD and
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

#include "log.h"
#include "peers.h"
#include "stat_table.h"

namespace {

constexpr unsigned short default_port = 5001;
constexpr int name_read_size = 100;    // the first read on a connection is the STAT name
constexpr int values_read_size = 499;  // every later read is one values text
constexpr unsigned bind_retry_seconds = 30;

// Connections whose name has not arrived yet wait in the pending set, each with a deadline:
// one that sends no name within 5 seconds is dropped ("Nread"). The set holds as many as the
// descriptor limit leaves room for (the soft limit is raised to the hard one at start-up),
// at most pending_ceiling; only when it is full does a new connection drop a pending one: the
// oldest of the address that holds the most. So a burst from one address is never dropped
// while there is room, and a flood costs only the flooder's own connections.
constexpr int name_time_limit_ms = 5000;
constexpr int pending_ceiling = 16384;
// Descriptors kept free of pending connections: the standard ones, the listener, the
// signalfd, the epoll instance, and a connection being accepted and forked.
constexpr int descriptor_reserve = 64;

// Live workers. A host legitimately runs a reporter per STAT, 300 of them, and a few more
// connections per name while reporters restart; every host's reporters may come from one
// address (loopback, or a NAT). So one address may hold up to 1024 workers, and all together
// up to 4096; both are cut to what the process limits leave (RLIMIT_NPROC and the control
// group's pids.max, less a margin for the main process and what else runs), one address never
// taking more than half. A connection beyond them is closed before any fork.
constexpr int workers_ceiling = 4096;
constexpr int workers_per_address_ceiling = 1024;
constexpr long process_reserve = 16;

// A worker's connection is probed once it has been silent for 30 s, then every 10 s, and
// given up after 6 probes without an answer: a reporter whose host vanished without a FIN
// (power lost, link gone) ends its worker within 90 s of its last packet, and its entry stops
// being current. A silent but live reporter's kernel answers the probes, so it is never
// dropped. The accepted connections inherit these settings from the listening socket.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 6;

// Accepts taken from the listening socket in one round of the loop, so that a burst of new
// connections cannot keep the loop from the names that have arrived.
constexpr int accepts_per_round = 64;
// After accept runs out of descriptors or memory, the listening socket rests this long: its
// queued connection keeps it readable, and trying again at once would only spin.
constexpr int accept_pause_ms = 500;
constexpr int events_per_wait = 256;

// The descriptor a service manager hands over (LISTEN_FDS): the first after the standard ones.
constexpr int listen_fds_start = 3;

// Set once at start-up, before any fork, and only read after it.
sockaddr_in sinme;    // the listening address
int fd = -1;          // the listening socket
int fd_sigchld = -1;  // signalfd on which the main process learns of ended workers
int fd_epoll = -1;    // the main loop's epoll instance

// epoll data of the two fixed descriptors; a pending connection's data is its slot and fd.
constexpr uint64_t event_listener = ~uint64_t{0};
constexpr uint64_t event_sigchld = ~uint64_t{0} - 1;

// What the main loop writes as it runs besides the peers' bookkeeping; it lives in the
// mapping that workers do not inherit (MADV_DONTFORK).
struct MainState {
    LogLimiter limiter;
    epoll_event events[events_per_wait];
};
MainState* state;  // set once at start-up

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s -k shmkey [-p port (5001 default)]\n", prog);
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

// Writes a line of a kind that peers can cause at will, unless its rate is spent.
void mes_limited(Limited kind, const char* text) {
    if (log_allowed(state->limiter, kind, now_ms())) mes(text);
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
        int index = worker_ended(pid);
        if (index >= 0 && WIFSIGNALED(status)) stat_store(table->entry[index].active, 0);
    }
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

// The listening socket that a service manager handed over, or -1 when there is none: with
// LISTEN_PID naming this process and LISTEN_FDS, descriptor 3 onwards are its sockets. The
// server serves exactly one, a listening IPv4 TCP socket; anything else ends it. The two
// variables are removed, so that no later program takes them for its own.
int inherited_listener() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid()) return -1;
    long count = std::strtol(fds, nullptr, 10);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    int type = 0, listening = 0;
    sockaddr_in address{};
    socklen_t type_len = sizeof type, listening_len = sizeof listening,
              address_len = sizeof address;
    if (count != 1 || getsockopt(listen_fds_start, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 ||
        getsockopt(listen_fds_start, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) < 0 ||
        getsockname(listen_fds_start, reinterpret_cast<sockaddr*>(&address), &address_len) < 0 ||
        type != SOCK_STREAM || listening == 0 || address.sin_family != AF_INET) {
        mes("-- LISTEN_FDS: expected one listening IPv4 TCP socket at descriptor 3");
        std::exit(-2);
    }
    fcntl(listen_fds_start, F_SETFD, FD_CLOEXEC);
    return listen_fds_start;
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

// Turns on keep-alive probes on the listening socket; every accepted connection inherits them.
void set_keepalive(int s) {
    int on = 1, idle = keepalive_idle_s, interval = keepalive_interval_s, probes = keepalive_probes;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0)
        err("setsockopt");
}

// The soft limit of resource, first raised to its hard limit where allowed.
long raised_limit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) < 0) return RLIM_INFINITY;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised{l.rlim_max, l.rlim_max};
        if (setrlimit(resource, &raised) == 0) l.rlim_cur = l.rlim_max;
    }
    return l.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(l.rlim_cur);
}

// The pids.max of the control group this process runs in (a unit's TasksMax), or LONG_MAX.
long cgroup_process_limit() {
    char line[512];
    int f = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (f < 0) return LONG_MAX;
    ssize_t n = read(f, line, sizeof line - 1);
    close(f);
    if (n <= 0) return LONG_MAX;
    line[n] = '\0';
    // The unified hierarchy's line is "0::/path".
    char* path = std::strstr(line, "0::/");
    if (path == nullptr || (path != line && path[-1] != '\n')) return LONG_MAX;
    path += 3;
    path[std::strcspn(path, "\n")] = '\0';
    char file[600];
    std::snprintf(file, sizeof file, "/sys/fs/cgroup%s/pids.max", path);
    f = open(file, O_RDONLY | O_CLOEXEC);
    if (f < 0) return LONG_MAX;
    n = read(f, line, sizeof line - 1);
    close(f);
    if (n <= 0) return LONG_MAX;
    line[n] = '\0';
    long limit = std::strtol(line, nullptr, 10);
    return limit > 0 ? limit : LONG_MAX;
}

// The bounds on pending connections and live workers under this process's limits.
PeerLimits peer_limits_here() {
    long descriptors = raised_limit(RLIMIT_NOFILE) - descriptor_reserve;
    long processes = raised_limit(RLIMIT_NPROC);
    long group = cgroup_process_limit();
    if (group < processes) processes = group;
    processes = processes == LONG_MAX ? workers_ceiling : processes - process_reserve;
    PeerLimits limits;
    limits.pending_max = static_cast<int>(descriptors < 16                ? 16
                                          : descriptors > pending_ceiling ? pending_ceiling
                                                                          : descriptors);
    limits.workers_max = static_cast<int>(processes < 2                 ? 2
                                          : processes > workers_ceiling ? workers_ceiling
                                                                        : processes);
    limits.workers_per_address = limits.workers_max / 2 < workers_per_address_ceiling
                                     ? limits.workers_max / 2
                                     : workers_per_address_ceiling;
    return limits;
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

void watch(int s, uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    if (epoll_ctl(fd_epoll, EPOLL_CTL_ADD, s, &ev) < 0) err("epoll_ctl");
}

// ---- the worker -----------------------------------------------------------------------------

// Whether the entry still holds name[0..len), the name its worker was registered with; read
// within the field, whatever another process wrote there.
bool holds_name(const STATentry* entry, const char* name, size_t len) {
    return strnlen(entry->name, stat_name_size) == len && std::memcmp(entry->name, name, len) == 0;
}

// Stores a values text of n bytes: `active` 0, then the text's bytes, its closing NUL and
// `active` 1, each ordered after the ones before it, so that a reader that sees the entry
// current before and after its copy has read a whole text that its reporter sent.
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
void start_worker(STATtable* table, int fd_cmd, in_addr_t peer, int index, const char* name) {
    pid_t pid = fork();
    if (pid == 0) serve(fd_cmd, &table->entry[index], name);
    if (pid < 0) report_error("fork");
    if (pid > 0) worker_started(pid, index, peer);
    close(fd_cmd);
}

// Logs that the table has no room for a new name and closes connection fd_cmd. Kept out of line,
// so that its log line takes no room in the frames of every registration.
[[gnu::noinline]] void refuse_new_name(int fd_cmd) {
    if (log_allowed(state->limiter, Limited::table_full, now_ms())) {
        Line line;
        line.add("### Sorry, cannot listen more than: ");
        line.add_decimal(stat_max_entries);
        line.add(" STAT(s)\n");
        line.write_out();
    }
    close(fd_cmd);
}

// Logs that peer has as many workers as it may have (or the server as many as it may run)
// and closes connection fd_cmd.
[[gnu::noinline]] void refuse_worker(int fd_cmd, in_addr_t peer) {
    if (log_allowed(state->limiter, Limited::too_many_workers, now_ms())) {
        Line line;
        if (workers_live() >= peer_limits().workers_max) {
            line.add("-- Too many workers, connection closed");
        } else {
            line.add("-- Too many workers for ");
            add_ipv4(line, in_addr{peer});
            line.add(", connection closed");
        }
        mes(line);
    }
    close(fd_cmd);
}

// Registers the name read on connection fd_cmd from peer and starts its worker; the
// connection is closed when the name is empty, the table has no room for a new name, or the
// worker bounds are reached. A new name's entry gets the name, then `active` 0, then `count`
// raised: a reader never sees a counted entry without its name.
void register_connection(STATtable* table, int fd_cmd, in_addr_t peer, char* name) {
    size_t len = strnlen(name, name_read_size);
    if (len == 0) {
        mes_limited(Limited::empty_name, "-- Empty STAT name, connection closed");
        close(fd_cmd);
        return;
    }
    if (!worker_room(peer)) {
        refuse_worker(fd_cmd, peer);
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
    start_worker(table, fd_cmd, peer, index, name);
}

// Takes the name of connection fd_cmd if it has arrived: one read of at most 100 bytes, as Nread,
// that never waits. Registers the name, or drops the connection ("Nread") when the read
// brings the end of the stream or fails. False while no byte has arrived.
bool take_name(STATtable* table, int fd_cmd, in_addr_t peer) {
    char name[name_read_size + 1];
    ssize_t n = recv(fd_cmd, name, name_read_size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        mes_limited(Limited::nread, "Nread");
        close(fd_cmd);
        return true;
    }
    name[n] = '\0';
    register_connection(table, fd_cmd, peer, name);
    return true;
}

// ---- pending connections --------------------------------------------------------------------

// Takes pending connection slot out of the set and the epoll instance. It must leave the
// instance before its descriptor is closed or handed to a worker: the worker's copy would
// keep it registered, and its texts would wake the main loop.
void unwatch_pending(int slot) {
    epoll_ctl(fd_epoll, EPOLL_CTL_DEL, pending_at(slot).fd, nullptr);
    pending_remove(slot);
}

// Drops pending connection slot, whose name never came.
void drop_pending(int slot) {
    int s = pending_at(slot).fd;
    unwatch_pending(slot);
    mes_limited(Limited::nread, "Nread");
    close(s);
}

// Adds connection s from peer to the pending set, first dropping the oldest connection of
// the address with the most pending ones when the set is full.
void add_pending(int s, in_addr_t peer, int64_t now) {
    if (pending_full()) drop_pending(pending_victim());
    int slot = pending_add(s, peer, now + name_time_limit_ms);
    watch(s, static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32 | static_cast<uint32_t>(slot));
}

// Takes the name of the pending connection that an event reported ready.
void take_pending_name(STATtable* table, uint64_t data) {
    int slot = static_cast<int>(data & 0xFFFFFFFF);
    int s = static_cast<int>(data >> 32);
    const PendingConn& conn = pending_at(slot);
    if (conn.fd != s) return;  // dropped since the event was reported
    in_addr_t peer = conn.peer;
    // Out of the epoll instance before a worker can inherit it.
    epoll_ctl(fd_epoll, EPOLL_CTL_DEL, s, nullptr);
    if (take_name(table, s, peer)) {
        pending_remove(slot);
    } else {
        watch(s, data);  // woken without a byte (a spurious wake): keep waiting
    }
}

// Drops the pending connections whose deadline has passed (the oldest come first).
void drop_expired(int64_t now) {
    for (int slot = pending_oldest(); slot >= 0 && pending_at(slot).deadline_ms <= now;
         slot = pending_oldest())
        drop_pending(slot);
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
        in_addr_t peer = frominet.sin_addr.s_addr;
        // An address at its worker bound is refused before its connection takes a slot.
        if (!worker_room(peer)) {
            refuse_worker(fd_cmd, peer);
            continue;
        }
        // A connection whose name came with it never takes a pending slot from another.
        if (!take_name(table, fd_cmd, peer)) add_pending(fd_cmd, peer, now_ms());
    }
    return 0;
}

// Starts or stops watching the listening socket, which rests after a shortage.
void watch_listener(bool on, bool& watching) {
    if (on == watching) return;
    if (on) {
        watch(fd, event_listener);
    } else {
        epoll_ctl(fd_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    watching = on;
}

// The main loop: accepts connections, takes their names as they arrive, registers them in
// the order they arrive, drops those whose deadline passes, collects ended workers and
// writes the summaries of suppressed lines.
// Out of line, so that its frame lies where serve_from_page_top puts it.
[[noreturn, gnu::noinline]] void serve_reporters(STATtable* table) {
    int64_t accept_rest_until = 0;
    bool listener_watched = true;
    for (;;) {
        int64_t now = now_ms();
        int64_t wake = log_flush_suppressed(state->limiter, now);
        watch_listener(now >= accept_rest_until, listener_watched);
        if (!listener_watched && accept_rest_until < wake) wake = accept_rest_until;
        int oldest = pending_oldest();
        if (oldest >= 0 && pending_at(oldest).deadline_ms < wake)
            wake = pending_at(oldest).deadline_ms;
        int timeout = wake == INT64_MAX ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        int n = epoll_wait(fd_epoll, state->events, events_per_wait, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            err("epoll_wait");
        }
        bool accept_ready = false, workers_ended = false;
        for (int i = 0; i < n; ++i) {
            uint64_t data = state->events[i].data.u64;
            if (data == event_listener) {
                accept_ready = true;
            } else if (data == event_sigchld) {
                workers_ended = true;
            } else {
                take_pending_name(table, data);
            }
        }
        if (workers_ended) sigchld(table);
        drop_expired(now_ms());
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
    // A socket handed over by a service manager is served as it is, on the address and port
    // the manager chose; the port option is then not used.
    fd = inherited_listener();
    if (fd < 0) fd = open_listener();
    set_keepalive(fd);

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
    peers_init(peer_limits_here());
    map_main_state();
    fd_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (fd_epoll < 0) err("epoll_create1");
    watch(fd, event_listener);
    watch(fd_sigchld, event_sigchld);
    tzset();  // once, here: workers then format their times without reading the zone file
    mes("*** READY! ***");
    serve_from_page_top(table);
}

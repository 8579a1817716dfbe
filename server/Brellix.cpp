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

#include "address.h"
#include "limits.h"
#include "listener.h"
#include "log.h"
#include "peer_log.h"
#include "peers.h"
#include "rights.h"
#include "serving.h"
#include "stat_table.h"
#include "worker.h"

namespace {

constexpr unsigned short default_port = 5001;
constexpr int name_read_size = 100;  // the first read on a connection is the STAT name

// Connections whose name has not arrived yet wait in the pending set, each with a deadline:
// one that sends no name within 5 seconds is dropped ("Nread"). Only when the set is full
// (limits.h) does a new connection drop a pending one: the oldest of the address that holds
// the most. So a burst from one address is never dropped while there is room, and a flood
// costs only the flooder's own connections.
constexpr int name_time_limit_ms = 5000;

// A name needs one live worker, and two while a reporter that restarts replaces its old
// connection; a third connection under a name that two live workers serve is refused before
// any fork. The newcomer is the one refused: ending a serving worker instead would let any
// peer end a live reporter's connection by connecting twice under its name, and the old
// connection of a reporter that restarts ends by itself (or by keep-alive), leaving room.
constexpr int workers_per_name = 2;

// Accepts taken from the listening socket in one round of the loop, so that a burst of new
// connections cannot keep the loop from the names that have arrived.
constexpr int accepts_per_round = 64;
// After accept runs out of descriptors or memory, the listening socket rests this long: its
// queued connection keeps it readable, and trying again at once would only spin.
constexpr int accept_pause_ms = 500;
constexpr int events_per_wait = 256;

// Set once at start-up, before any fork, and only read after it.
int fd = -1;                        // the listening socket
int fd_signals = -1;                // signalfd of SIGCHLD, SIGTERM and SIGHUP
const char* rights_path = nullptr;  // -a: the reporting rights file, or none
int fd_epoll = -1;                  // the main loop's epoll instance

// epoll data of the two fixed descriptors; a pending connection's data is its slot and fd.
constexpr uint64_t event_listener = ~uint64_t{0};
constexpr uint64_t event_signals = ~uint64_t{0} - 1;

// What the main loop writes as it runs besides the peers' bookkeeping; it lives in the
// mapping that workers do not inherit (MADV_DONTFORK).
struct MainState {
    LogLimiter limiter;
    epoll_event events[events_per_wait];
};
MainState* state;  // set once at start-up

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s -k shmkey [-p port (5001 default)] [-a rightsfile]\n", prog);
    std::exit(-2);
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

// Reads the rights file again; a bad one leaves the rights in force.
void sighup() {
    if (rights_path == nullptr) {
        mes("-- SIGHUP: no rights file to read again (-a)");
        return;
    }
    rights_read_logged(rights_path, false);
}

// Takes every signal that has arrived, SIGCHLD last so that it sees every ended worker.
void take_signals(STATtable* table) {
    signalfd_siginfo info;
    bool child = false;
    while (read(fd_signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGTERM) sigterm();
        if (info.ssi_signo == SIGHUP) sighup();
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

void watch(int s, uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    if (epoll_ctl(fd_epoll, EPOLL_CTL_ADD, s, &ev) < 0) err("epoll_ctl");
}

// ---- registration ---------------------------------------------------------------------------

// Finds the entry whose name equals the text name[0..len) among all 300 entries, or -1.
int find_entry(STATtable* table, const char* name, size_t len) {
    for (int i = 0; i < stat_max_entries; ++i)
        if (holds_name(&table->entry[i], name, len)) return i;
    return -1;
}

// Forks the worker of connection fd_cmd for entry index, counting it in before the fork;
// the main process closes fd_cmd. A failed fork is logged; the entry stays registered.
void start_worker(STATtable* table, int fd_cmd, const PeerKey& peer, int index, const char* name) {
    bool quiet = !peer_log_allowed(peer, now_ms());
    int w = worker_reserve(peer);
    serving_start(w, index, &table->entry[index]);
    pid_t pid = fork();
    if (pid == 0) serve(fd_cmd, w, table, index, name, quiet);
    if (pid > 0) {
        worker_started(w, pid);
    } else {
        report_error("fork");
        serving_end(w, table, nullptr);
        worker_abandoned(w);
    }
    close(fd_cmd);
}

// Logs a refusal of a kind that peers can cause at will, unless its rate is spent, and
// closes connection fd_cmd. The line is text, then the peer's address when given, then the
// name when given. Kept out of line, so that its line takes no room in the frames of every
// registration.
[[gnu::noinline]] void refuse(int fd_cmd, Limited kind, const char* text,
                              const in6_addr* peer = nullptr, const char* name = nullptr) {
    if (log_allowed(state->limiter, kind, now_ms())) {
        Line line;
        line.add(text);
        if (peer != nullptr) add_address(line, *peer);
        if (name != nullptr) {
            line.add(" STAT= \"");
            add_escaped(line, name, std::strlen(name));
            line.add("\"");
        }
        mes(line);
    }
    close(fd_cmd);
}

// Logs that the table has no room for a new name and closes connection fd_cmd.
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
[[gnu::noinline]] void refuse_worker(int fd_cmd, const PeerKey& peer) {
    if (log_allowed(state->limiter, Limited::too_many_workers, now_ms())) {
        Line line;
        if (workers_live() >= peer_limits().workers_max) {
            line.add("-- Too many workers, connection closed");
        } else {
            line.add("-- Too many workers for ");
            add_peer_key(line, peer);
            line.add(", connection closed");
        }
        mes(line);
    }
    close(fd_cmd);
}

// The entry for a new name when all 300 are handed out: the one whose last worker ended
// longest ago, never one that a live worker serves; -1 when every entry is served.
int idle_entry() {
    int best = -1;
    for (int i = 0; i < stat_max_entries; ++i)
        if (serving_count(i) == 0 && (best < 0 || serving_idle_since(i) < serving_idle_since(best)))
            best = i;
    return best;
}

// Hands entry index, which no live worker serves, from its name to a new one: not current,
// an empty text, then the new name. Logged, as the printer and the exporter show the new
// name at that index from now on.
[[gnu::noinline]] void reuse_entry(STATentry* entry, int index, const char* name, size_t len) {
    if (log_allowed(state->limiter, Limited::reused, now_ms())) {
        Line line;
        line.add("-- Entry ");
        line.add_decimal(index);
        line.add(" of idle STAT \"");
        add_escaped(line, entry->name, strnlen(entry->name, stat_name_size));
        line.add("\" given to \"");
        add_escaped(line, name, len);
        line.add("\"");
        mes(line);
    }
    stat_store(entry->active, 0);
    std::atomic_ref<char>(entry->values[0]).store('\0', std::memory_order_release);
}

// Registers the name read on connection fd_cmd from address and starts its worker; the
// connection is closed when the name is empty or not the peer's to report, when the table has
// no room for a new name, when two live workers serve the name already, or when the worker
// bounds are reached. A new name's entry gets the name, then `active` 0, then `count`
// raised: a reader never sees a counted entry without its name.
void register_connection(STATtable* table, int fd_cmd, const in6_addr& address, char* name) {
    PeerKey peer = peer_key(address);
    size_t len = strnlen(name, name_read_size);
    if (len == 0) {
        refuse(fd_cmd, Limited::empty_name, "-- Empty STAT name, connection closed");
        return;
    }
    if (!worker_room(peer)) {
        refuse_worker(fd_cmd, peer);
        return;
    }
    if (len >= stat_name_size) len = stat_name_size - 1;  // a longer name keeps its first 63
    name[len] = '\0';
    if (!rights_allow_name(address, name)) {
        refuse(fd_cmd, Limited::not_allowed, "-- Not allowed: ", &address, name);
        return;
    }
    int index = find_entry(table, name, len);
    int32_t count = -1;
    if (index >= 0 && serving_count(index) >= workers_per_name) {
        refuse(fd_cmd, Limited::name_busy, "-- Too many connections for ", &address, name);
        return;
    }
    if (index < 0) {
        // The segment is writable by every local user: a count outside the table refuses
        // new names rather than write outside it.
        count = stat_load(table->count);
        if (count >= 0 && count < stat_max_entries) {
            index = count;
        } else if (count == stat_max_entries && (index = idle_entry()) >= 0) {
            reuse_entry(&table->entry[index], index, name, len);
            count = -1;
        } else {
            refuse_new_name(fd_cmd);
            return;
        }
    }
    STATentry* entry = &table->entry[index];
    std::memcpy(entry->name, name, len + 1);
    if (count >= 0) stat_store(table->count, count + 1);
    start_worker(table, fd_cmd, peer, index, name);
}

// Takes the name of connection fd_cmd if it has arrived: one read of at most 100 bytes, as Nread,
// that never waits. Registers the name, or drops the connection ("Nread") when the read
// brings the end of the stream or fails. False while no byte has arrived.
bool take_name(STATtable* table, int fd_cmd, const in6_addr& peer) {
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
void add_pending(int s, const in6_addr& peer, int64_t now) {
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
    in6_addr peer = conn.peer;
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
        sockaddr_storage frominet{};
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
        in6_addr peer = canonical_address(frominet);
        // A peer without reporting rights is refused before its name is read.
        if (!rights_allow_peer(peer)) {
            refuse(fd_cmd, Limited::not_allowed, "-- Not allowed: ", &peer);
            continue;
        }
        // A peer at its worker bound is refused before its connection takes a slot.
        if (!worker_room(peer_key(peer))) {
            refuse_worker(fd_cmd, peer_key(peer));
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
        int64_t summary = peer_log_flush(now);
        if (summary < wake) wake = summary;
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
        bool accept_ready = false, signals = false;
        for (int i = 0; i < n; ++i) {
            uint64_t data = state->events[i].data.u64;
            if (data == event_listener) {
                accept_ready = true;
            } else if (data == event_signals) {
                signals = true;
            } else {
                take_pending_name(table, data);
            }
        }
        if (signals) take_signals(table);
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
        bool is_rights = std::strcmp(argv[i], "-a") == 0;
        if ((!is_port && !is_key && !is_rights) || i + 1 >= argc) Usage(prog);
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
    listen(fd, SOMAXCONN);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    STATtable* table = stat_table_attach(static_cast<key_t>(key));
    if (table == nullptr) {
        close(fd);
        std::exit(-2);
    }
    std::memset(table, 0, stat_table_size);
    PeerLimits limits = peer_limits_here();
    peers_init(limits);
    serving_init(limits.workers_max);
    peer_log_init();
    map_main_state();
    fd_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (fd_epoll < 0) err("epoll_create1");
    watch(fd, event_listener);
    watch(fd_signals, event_signals);
    tzset();  // once, here: workers then format their times without reading the zone file
    mes("*** READY! ***");
    serve_from_page_top(table);
}

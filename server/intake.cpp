#include "intake.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "address.h"
#include "clock.h"
#include "log.h"
#include "peers.h"
#include "registration.h"
#include "socket_owner.h"

namespace {

// Connections whose name has not arrived yet wait in the pending set, each with a deadline:
// one that sends no name within 5 seconds is dropped ("Nread"). Only when the set is full
// (resource_limits.h) does a new connection drop a pending one (peers.h, pending_victim). So a burst
// from one address is never dropped while there is room, and a flood costs only the
// flooder's own connections.
constexpr int name_time_limit_ms = 5000;

// Accepts taken from the listening socket in one round of the loop, so that a burst of new
// connections cannot keep the loop from the names that have arrived.
constexpr int accepts_per_round = 64;
// After accept runs out of descriptors or memory, the listening socket rests this long: its
// queued connection keeps it readable, and trying again at once would only spin.
constexpr int accept_pause_ms = 500;

// Workers are started round-robin by peer: in one round of the main loop (the events of one
// epoll_wait) a peer starts at most this many, and its other named connections wait for the
// next round, unread in the epoll instance (which reports them again), while every other
// peer's are served. So a newcomer waits behind at most a round's registrations of each
// other peer, never behind one peer's backlog, however little CPU the server gets; a round's
// worth is as many as one round accepts, so that a host's own burst of reporters, all of one
// peer, is no slower for it. Accepting and reading
// names cost no fork, and a connection whose reporter has already closed after its name
// needs no worker at all (conclude_ended), so a peer that connects, names and closes in a
// loop costs the server little more than the accepts.
constexpr int forks_per_peer_per_round = 64;

// The peers that have started workers in this round, by hash with a short probe; a peer that
// finds no slot in its probe is let through rather than kept waiting.
constexpr int turn_slots = 8192;  // a power of 2, far above the peers of one round
constexpr int turn_probe = 8;
struct Turn {
    PeerKey peer;
    std::uint64_t round;
    int forks;
};

// What intake writes as it runs, in a mapping that workers do not inherit: a page the main
// process writes after a fork would otherwise be copied for it, a fault per worker.
struct IntakeState {
    std::uint64_t round_now;
    DiagSocket diag;  // the socket diagnostics, to find a loopback peer's local user
    bool listener_watched;
    Turn turns[turn_slots];
};

int fd = -1;        // the listening socket; set once at start-up
int fd_epoll = -1;  // the main loop's epoll instance
IntakeState* intake;  // set once at start-up

// The turn record of peer in this round, or nullptr when its probe is full of other peers'.
Turn* turn_of(const PeerKey& peer) {
    unsigned home = peer_hash(peer);
    for (int i = 0; i < turn_probe; ++i) {
        Turn& t = intake->turns[(home + static_cast<unsigned>(i)) & (turn_slots - 1)];
        if (t.round != intake->round_now) {
            t = Turn{peer, intake->round_now, 0};
            return &t;
        }
        if (t.peer == peer) return &t;
    }
    return nullptr;
}

// Whether peer has started as many workers in this round as it may.
bool turn_spent(const PeerKey& peer) {
    const Turn* t = turn_of(peer);
    return t != nullptr && t->forks >= forks_per_peer_per_round;
}

void count_fork(const PeerKey& peer) {
    if (Turn* t = turn_of(peer)) ++t->forks;
}

Peer peer_of(const PendingConn& conn) {
    return Peer{conn.peer, conn.user};
}

// The local user that owns the connecting socket of loopback connection s from remote, as
// the kernel's socket diagnostics tell it (address.h): one peer for all whose owner is not
// found, never taken for any user's.
std::uint32_t local_user(int s, const sockaddr_storage& remote) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    uid_t uid;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) < 0 ||
        socket_owner(intake->diag, local, remote, &uid) != OwnerLookup::found)
        return user_unknown;
    return user_of(static_cast<std::uint32_t>(uid));
}

// What a read of connection s would bring now, without taking a byte and without waiting:
// 1 when a byte waits, 0 when the reporter has closed its side and sent nothing more (the end
// of the stream), -1 when nothing has come yet or the connection failed.
ssize_t peek(int s) {
    char byte;
    return recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
}

// Takes the name of connection fd_cmd from peer if it has arrived: one read of at most 100
// bytes, as Nread, that never waits, then decides and concludes. False while no byte has
// arrived: the connection waits on.
bool take_name(STATtable* table, int fd_cmd, const Peer& peer) {
    char name[stat_name_read_size + 1];
    ssize_t n = recv(fd_cmd, name, stat_name_read_size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        conclude(table, fd_cmd, peer, nullptr, 0, {Verdict::nread});
        return true;
    }
    name[n] = '\0';
    std::size_t len = strnlen(name, stat_name_read_size);
    if (len > stat_name_max) len = stat_name_max;  // a longer name keeps its first 63
    name[len] = '\0';
    Decision d = decide_name(table, peer, name, len);
    if (d.verdict == Verdict::admit && peek(fd_cmd) == 0) {
        conclude_ended(table, fd_cmd, peer, name, len, d);
        return true;
    }
    if (d.verdict == Verdict::admit) count_fork(peer_key(peer));
    conclude(table, fd_cmd, peer, name, len, d);
    return true;
}

// Takes pending connection slot out of the set and the epoll instance. It must leave the
// instance before its descriptor is closed or handed to a worker: the worker's copy would
// keep it registered, and its texts would wake the main loop.
void unwatch_pending(int slot) {
    epoll_ctl(fd_epoll, EPOLL_CTL_DEL, pending_at(slot).fd, nullptr);
    pending_remove(slot);
}

// Drops pending connection slot, whose name never came.
void drop_pending(STATtable* table, int slot) {
    int s = pending_at(slot).fd;
    Peer peer = peer_of(pending_at(slot));
    unwatch_pending(slot);
    conclude(table, s, peer, nullptr, 0, {Verdict::nread});
}

// Adds connection s from peer to the pending set, first dropping the one pending_victim
// names when the set is full.
void add_pending(STATtable* table, int s, const Peer& peer, int64_t now) {
    if (pending_full()) drop_pending(table, pending_victim());
    int slot = pending_add(s, peer.address, now + name_time_limit_ms, peer.user);
    watch(fd_epoll, s,
          static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32 | static_cast<uint32_t>(slot),
          EPOLLIN | EPOLLRDHUP);
}

}  // namespace

void watch(int epoll, int s, uint64_t data, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, s, &ev) < 0) err("epoll_ctl");
}

void intake_init(int listener, int epoll) {
    void* at = mmap(nullptr, sizeof(IntakeState), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) err("mmap");
    if (madvise(at, sizeof(IntakeState), MADV_DONTFORK) < 0) err("madvise");
    intake = static_cast<IntakeState*>(at);  // zeroed: every turn of round 0
    intake->round_now = 1;
    intake->listener_watched = true;
    intake->diag = diag_socket_open();
    if (intake->diag.fd < 0)
        report_error("socket diagnostics: local users of loopback connections are not told apart");
    fd = listener;
    fd_epoll = epoll;
    watch(fd_epoll, fd, event_listener);
}

void intake_next_round() {
    ++intake->round_now;
}

void take_pending_name(STATtable* table, uint64_t data, uint32_t events) {
    int slot = static_cast<int>(data & 0xFFFFFFFF);
    int s = static_cast<int>(data >> 32);
    const PendingConn& conn = pending_at(slot);
    if (conn.fd != s) return;  // dropped since the event was reported
    Peer peer = peer_of(conn);
    // A connection that may need a worker waits for its peer's next turn; one whose reporter
    // has closed needs none and is taken now.
    bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (!ended && turn_spent(peer_key(peer))) return;
    // Out of the epoll instance before a worker can inherit it.
    epoll_ctl(fd_epoll, EPOLL_CTL_DEL, s, nullptr);
    if (take_name(table, s, peer)) {
        pending_remove(slot);
    } else {
        // Woken without a byte (a spurious wake): keep waiting.
        watch(fd_epoll, s, data, EPOLLIN | EPOLLRDHUP);
    }
}

void drop_expired(STATtable* table, int64_t now) {
    // The oldest come first: every deadline is the same time after its accept. A connection
    // whose name came in time but that still waits for its peer's turn is taken now, not
    // dropped: waiting for a turn never loses a name.
    for (int slot = pending_oldest(); slot >= 0 && pending_at(slot).deadline_ms <= now;
         slot = pending_oldest()) {
        int s = pending_at(slot).fd;
        Peer peer = peer_of(pending_at(slot));
        if (peek(s) > 0) {
            epoll_ctl(fd_epoll, EPOLL_CTL_DEL, s, nullptr);
            pending_remove(slot);
            take_name(table, s, peer);
        } else {
            drop_pending(table, slot);
        }
    }
}

int64_t next_deadline() {
    int oldest = pending_oldest();
    return oldest >= 0 ? pending_at(oldest).deadline_ms : INT64_MAX;
}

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
        Peer peer{canonical_address(frominet), user_none};
        if (is_loopback(peer.address)) peer.user = local_user(fd_cmd, frominet);
        Decision d = decide_peer(peer);
        if (d.verdict != Verdict::waiting) {
            conclude(table, fd_cmd, peer, nullptr, 0, d);
            continue;
        }
        // A connection whose name came with it never takes a pending slot from another,
        // unless its peer's turn is spent.
        if (turn_spent(peer_key(peer)) || !take_name(table, fd_cmd, peer))
            add_pending(table, fd_cmd, peer, now_ms());
    }
    return 0;
}

void watch_listener(bool on) {
    if (on == intake->listener_watched) return;
    if (on) {
        watch(fd_epoll, fd, event_listener);
    } else {
        epoll_ctl(fd_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    intake->listener_watched = on;
}

#include "connections.h"

#include <sys/socket.h>

#include <new>
#include <vector>

#include "monotonic.h"
#include "socket_owner.h"

namespace {

Conn* conns = nullptr;
std::vector<Conn*> by_socket;  // indexed by descriptor
// The configurations of connections closed in this turn of the library: their sessions may
// still be torn down after the notice, so they are let go at the next turn.
std::vector<std::shared_ptr<TlsState>> retired;
unsigned live = 0;  // not shut down
DiagSocket diag;    // to the kernel's socket diagnostics, when open

void shut(Conn* k) {
    if (k->shut) return;
    if (k->fd >= 0) shutdown(k->fd, SHUT_RDWR);
    k->shut = true;
    --live;
}

// The connections of key not shut down, within its share or beyond it.
unsigned held_by(const ClientKey& key, bool over_share = false) {
    unsigned n = 0;
    for (const Conn* k = conns; k != nullptr; k = k->next)
        n += !k->shut && k->over_share == over_share && k->key == key;
    return n;
}

// Makes room for a newcomer of key within its share (or beyond it, over_share): shuts down
// key's connection there that has waited longest between two requests, else its oldest that
// has sent no request yet. False when each is being read, checked or answered.
bool make_room(const ClientKey& key, bool over_share) {
    Conn *between = nullptr, *silent = nullptr;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut || k->over_share != over_share || k->busy || !(k->key == key)) continue;
        bool fresh = k->requests_begun == 0;
        if (!fresh && k->requests_begun != k->requests_done) continue;  // a head on its way
        Conn*& pick = fresh ? silent : between;
        if (pick == nullptr || k->waiting_since < pick->waiting_since) pick = k;
    }
    Conn* go = between != nullptr ? between : silent;
    if (go == nullptr) return false;
    shut(go);
    return true;
}

// Whether a newcomer of key, not yet counted, is let in: within its share, once room is made
// there if need be, or beyond it (*over_share set).
bool admits(const ClientKey& key, bool* over_share) {
    *over_share = false;
    if (held_by(key) < connections_per_address || make_room(key, false)) return true;
    *over_share = held_by(key, true) < connections_over_share || make_room(key, true);
    return *over_share;
}

// The connection to close for room: a TLS connection whose handshake has stalled past the
// bound, the one that has waited longest; else, of the client holding the most, a connection
// between requests or the one that has waited longest for its request.
Conn* victim(double t) {
    Conn* stalled = nullptr;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut || k->session == nullptr || k->request_seen) continue;
        if (t - k->opened < handshake_bound_seconds || handshake_done(k->session)) continue;
        if (stalled == nullptr || k->opened < stalled->opened) stalled = k;
    }
    if (stalled != nullptr) return stalled;
    Conn* most = nullptr;
    unsigned most_n = 0;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut) continue;
        unsigned n = held_by(k->key);
        if (n > most_n) most = k, most_n = n;
    }
    if (most == nullptr) return nullptr;
    Conn* best = nullptr;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut || !(k->key == most->key)) continue;
        bool better = best == nullptr || (best->busy && !k->busy) ||
                      (best->busy == k->busy && k->waiting_since < best->waiting_since);
        if (better) best = k;
    }
    return best;
}

}  // namespace

bool conn_start_owner_lookup() {
    diag = diag_socket_open();
    return diag.fd >= 0;
}

void conn_stop_owner_lookup() {
    diag_socket_close(diag);
}

MHD_Result admit_client(void*, const sockaddr* addr, socklen_t) {
    // A loopback client's user is known only once its connection is (conn_opened).
    bool over_share;
    if (!client_on_loopback(addr) && !admits(client_key(addr), &over_share)) return MHD_NO;
    if (live >= connection_limit) {
        Conn* k = victim(monotonic_seconds());
        if (k == nullptr) return MHD_NO;
        shut(k);
    }
    return MHD_YES;
}

Conn* conn_opened(MHD_Connection* c, std::shared_ptr<TlsState> tls) {
    auto* k = new (std::nothrow) Conn;
    if (k == nullptr) return nullptr;
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    k->fd = fd != nullptr ? fd->connect_fd : -1;
    k->key = client_key(addr != nullptr ? addr->client_addr : nullptr);
    bool loopback = addr != nullptr && client_on_loopback(addr->client_addr);
    if (loopback) {
        uid_t uid;
        bool found = k->fd >= 0 && socket_owner(diag, k->fd, &uid) == OwnerLookup::found;
        k->key.user = found ? user_of(uid) : user_unknown;
    }
    // Let in by admit_client, within the share (room made) or beyond it; on loopback here.
    bool let_in = true;
    if (loopback)
        let_in = admits(k->key, &k->over_share);
    else
        k->over_share = held_by(k->key) >= connections_per_address;
    k->opened = k->waiting_since = monotonic_seconds();
    k->deadline = k->opened + request_deadline_seconds;
    if (tls != nullptr) {
        const MHD_ConnectionInfo* s =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        k->session = s != nullptr ? static_cast<gnutls_session_t>(s->tls_session) : nullptr;
        k->tls = std::move(tls);
    }
    if (k->fd >= 0) {
        auto at = static_cast<std::size_t>(k->fd);
        try {
            if (at >= by_socket.size()) by_socket.resize(at + 1, nullptr);
        } catch (const std::bad_alloc&) {
            delete k;
            return nullptr;
        }
        by_socket[at] = k;
    }
    k->next = conns;
    if (conns != nullptr) conns->prev = k;
    conns = k;
    ++live;
    if (!let_in) shut(k);
    return k;
}

void conn_closed(Conn* k) {
    if (k->fd >= 0 && static_cast<std::size_t>(k->fd) < by_socket.size())
        by_socket[static_cast<std::size_t>(k->fd)] = nullptr;
    if (k->prev != nullptr) k->prev->next = k->next;
    if (k->next != nullptr) k->next->prev = k->prev;
    if (conns == k) conns = k->next;
    if (!k->shut) --live;
    if (k->tls != nullptr) retired.push_back(std::move(k->tls));
    delete k;
}

Conn* conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
}

Conn* conn_of_socket(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= by_socket.size()) return nullptr;
    return by_socket[static_cast<std::size_t>(fd)];
}

Refusal conn_refusal(const Conn* k) {
    return k->requests_begun == k->gate.heads_out ? k->gate.refusal : Refusal::none;
}

void conn_request_done(Conn* k) {
    if (k->over_share) shut(k);
    ++k->requests_done;
    k->busy = false;
    k->waiting_since = monotonic_seconds();
    k->deadline = k->waiting_since + request_deadline_seconds;
}

double enforce_deadlines() {
    double t = monotonic_seconds(), next = 1.0;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut || k->fd < 0) continue;
        if (k->deadline <= t)
            shut(k);
        else if (k->deadline - t < next)
            next = k->deadline - t;
    }
    return next;
}

unsigned conn_count() {
    return live;
}

void conn_release_retired() {
    retired.clear();
}

// The exporter's account of its connections, over every address it listens on, and the
// limits it holds them to: connection_limit in all and connections_per_address from one
// client (an IPv4 address, an IPv6 /64), the whole-request deadline, and room for a new
// client when all are taken.
#pragma once

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <cstddef>
#include <memory>

#include "listen.h"
#include "request_gate.h"
#include "tls.h"

// Connections held at once, in all and from one client (an IPv4 address, an IPv6 /64, on
// loopback with its local user), so that one host or local user cannot crowd out the others.
// One more from a client that has its share takes the place of that client's connection that
// has waited longest between requests, else of its oldest that has sent no request yet; when
// every one of them is being served (most often: waiting for a credential check), it is let
// in beyond the share, up to connections_over_share of them (room made among them the same
// way): such a connection is served what needs no check (remembered credentials, no
// authentication), answered busy for what needs one, and closed after its request. So the
// client's own newcomer, a scraper's beside a flood from its own address, is answered, and
// the client's checks stay within its share. One more when all are taken closes another.
inline constexpr unsigned connection_limit = 128;
inline constexpr unsigned connections_per_address = 8;
inline constexpr unsigned connections_over_share = 4;
// A connection that moves no byte for this long is closed.
inline constexpr unsigned idle_timeout_seconds = 5;
// A request is answered in full within this long from its connection (its TLS handshake
// included) or from the end of the connection's previous request, or the connection is
// closed: however slowly a client sends its request or reads the answer, it holds its
// connection no longer.
inline constexpr unsigned request_deadline_seconds = 10;
// Per-connection memory of the HTTP library: a request's head at its bound (head_bound bytes
// in header_line_bound lines, request_gate.h), the library's record of each line (some 64
// bytes) and the header of the answer.
inline constexpr std::size_t connection_memory = head_bound + 16 * 1024;

struct Conn {
    int fd = -1;
    ClientKey key{};
    double opened = 0;
    double waiting_since = 0;  // connected, or its last request done
    double deadline = 0;
    bool shut = false;  // shut down by the exporter, closed at the library's next turn
    bool busy = false;  // a request's headers are in and its answer not yet all sent
    bool request_seen = false;
    bool over_share = false;      // let in beyond its client's share: no check, one request
    unsigned requests_done = 0;   // requests answered in full
    unsigned requests_begun = 0;  // heads the library has begun to read
    bool first_read = true;       // nothing read from the client yet
    Gate gate;                    // what the library reads of the client's bytes
    bool end_held = false;        // the client's end or a read error, behind bytes the gate held
    ssize_t held_result = 0;
    int held_errno = 0;
    gnutls_session_t session = nullptr;  // null on plain HTTP
    std::shared_ptr<TlsState> tls;       // the configuration it shook hands under
    Conn* prev = nullptr;
    Conn* next = nullptr;
};

// A connection that has not completed its TLS handshake after this long is the first to go
// when room is needed.
inline constexpr double handshake_bound_seconds = 2.0;

// Opens the kernel's socket diagnostics (socket_owner.h), by which a loopback client's key
// takes its local user; false, with errno, when the system refuses them: every loopback
// client of an address is then one client, whatever its user.
bool conn_start_owner_lookup();
void conn_stop_owner_lookup();

// The library's accept policy: makes room in a client's share or lets it in beyond it, or
// refuses it (a loopback client once its user is known, at conn_opened); when all connections
// are taken, shuts one down to make
// room (a stalled handshake first, else the idle or longest waiting connection of the client
// that holds the most).
MHD_Result admit_client(void*, const sockaddr* addr, socklen_t len);

// Begins the account of c (notified by the library at its start); null when out of memory.
// A loopback connection whose user has its share and no room beyond it is shut down at once.
Conn* conn_opened(MHD_Connection* c, std::shared_ptr<TlsState> tls);
// Ends it.
void conn_closed(Conn* k);
// The account of c, or null.
Conn* conn_of(MHD_Connection* c);
// The account of the connection on socket fd, or null.
Conn* conn_of_socket(int fd);
// The refusal that answers the request c's library has begun to read now, or none.
Refusal conn_refusal(const Conn* k);
// A request done: the connection's next one has the whole deadline; one let in beyond its
// client's share is shut down.
void conn_request_done(Conn* k);

// Shuts down every connection past its deadline; returns the seconds to the next (at most 1).
double enforce_deadlines();

// The number of connections held now that are not shut down.
unsigned conn_count();

// Lets go the configurations of the connections closed before the library's last turn.
void conn_release_retired();

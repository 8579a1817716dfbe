// The connect and exit lines of a peer that connects faster than reporters do. Each peer
// (an IPv4 address, an IPv6 /64) has a bucket of peer_log_burst connections, refilled at
// peer_log_rate a second: a connection that finds a token logs its connect and exit lines
// whole; beyond that its lines are left out and counted, and once a second the peer's count
// is told in one summary line. The burst is the workers one peer may hold: a host's
// reporters registering together (after a restart of the server, say) log every line, while
// a peer that connects and closes in a loop costs 40 lines and one summary a second once its
// burst is spent; other peers' lines stay whole. It tracks four times as many peers as the
// server may run workers, in probes long enough that the peers of a full server never share
// one by chance: a newcomer that must take another peer's bucket gets it empty (no burst).
// It lives in the mapping that workers do not inherit.
#pragma once

#include <cstdint>

#include "address.h"

inline constexpr int peer_log_burst = 1024;
inline constexpr int peer_log_rate = 20;
inline constexpr int peer_log_slots = 16384;  // peers tracked at once
inline constexpr int peer_log_probe = 32;     // the slots that one peer's bucket may take

// Maps the limiter the first time, empty; every later call empties it again. Ends the
// process through err when it cannot map it. The server calls it once, at start-up.
void peer_log_init();

// Whether a new connection of peer logs its connect and exit lines; counts it when not.
bool peer_log_allowed(const PeerKey& peer, int64_t now_ms);

// Writes the summary line of every peer whose second has ended with lines left out, such as
// "Brellix-<pid>: -- 4711 connections of 127.0.0.2 not logged". Returns the time at which the
// next summary falls due, or INT64_MAX when none is pending.
int64_t peer_log_flush(int64_t now_ms);

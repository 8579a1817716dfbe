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
//
// Beyond the peers' own buckets, all peers together have one of peer_log_all_burst
// connections, refilled at a rate set at start-up (peer_log_all_rate unless told): a flood
// from many addresses, each within its own burst (any local user has all of 127/8, an IPv6
// site 65,536 /64s), costs no more than that rate and one summary line a second. Its burst is
// the most workers a server runs, so that a restart of the server, after which every reporter
// registers again at once, logs every line. It lives in the mapping that workers do not
// inherit.
#pragma once

#include <cstdint>

#include "address.h"

inline constexpr int peer_log_burst = 1024;
inline constexpr int peer_log_rate = 20;
inline constexpr int peer_log_slots = 16384;  // peers tracked at once
inline constexpr int peer_log_probe = 32;     // the slots that one peer's bucket may take
inline constexpr int peer_log_all_burst = 4096;
inline constexpr int peer_log_all_rate = 200;

// Maps the limiter the first time, empty; every later call empties it again. all_rate is the
// connections a second that all peers together log beyond the burst (at most 1000; 0: no
// bound in all, only the peers' own). Ends the process through err when it cannot map it.
// The server calls it once, at start-up.
void peer_log_init(int all_rate = peer_log_all_rate);

// Whether a new connection of peer logs its connect and exit lines: it takes a token of the
// peer's bucket and one of all peers'; a connection that finds either empty is counted where
// it found none (the peer keeps its token then).
bool peer_log_allowed(const PeerKey& peer, int64_t now_ms);

// Writes the summary line of every peer whose second has ended with lines left out, such as
// "Brellix-<pid>: -- 4711 connections of 127.0.0.2 not logged", and the line of what the
// bound of all peers left out, "Brellix-<pid>: -- 4711 connections of all peers not logged".
// Returns the time at which the next summary falls due, or INT64_MAX when none is pending.
int64_t peer_log_flush(int64_t now_ms);

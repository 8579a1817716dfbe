// What the main process holds for each peer (an IPv4 address, or an IPv6 /64: address.h): its
// connections whose name has not arrived (the pending set) and its live workers. It lives in one
// anonymous mapping that workers do not inherit (MADV_DONTFORK), sized once at start-up; nothing
// here allocates or fails after that, and a fork copies none of it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

#include "address.h"

struct PeerLimits {
    int pending_max;          // connections waiting for their name, in all
    int workers_max;          // live workers in all
    int workers_per_address;  // live workers of one peer
};

// Maps the bookkeeping for these limits, zeroed; ends the process through err when the
// system has no memory for it. Called once, before the first fork.
void peers_init(const PeerLimits& limits);
const PeerLimits& peer_limits();

// ---- the pending set ----------------------------------------------------------------------

struct PendingConn {
    int fd;               // -1 while the slot is free
    in6_addr peer;        // canonical_address of the peer
    int64_t deadline_ms;  // on the monotonic clock
    std::uint32_t user;   // the peer's local user (address.h)
};

int pending_count();
bool pending_full();
// Adds connection fd from peer, of local user user; returns its slot. The set must not be
// full.
int pending_add(int fd, const in6_addr& peer, int64_t deadline_ms,
                std::uint32_t user = user_none);
// Forgets the connection in slot (it neither closes nor logs).
void pending_remove(int slot);
const PendingConn& pending_at(int slot);
// The slot of the oldest pending connection, or -1 when there is none. All deadlines are the
// same time after the accept, so the oldest is also the first to expire.
int pending_oldest();
// The slot to give up when the set is full: the oldest connection of the peer whose pending
// connections most exceed its live workers, among equals the one whose oldest is oldest, so
// that a flood only ever costs the flooder's own connections, many flooding peers that each
// hold a few cost a peer whose connections become reporters nothing while they exceed it,
// and the newest connection, which may yet name itself, goes last. When more than half the
// set is held by peers that each exceed their workers (a flood from more peers than its
// slots), peers alike one by one are told apart by the prefixes that hold them: the IPv6
// /56 (IPv4 /24) with the most such peers gives up the oldest connection of its peer that
// has exceeded longest; when no /56 holds two, the /48 likewise; when none does, the rule
// above.
int pending_victim();

// ---- live workers -------------------------------------------------------------------------

// Whether one more worker may serve a connection from peer: fewer than workers_per_address
// of that peer, and fewer than workers_max in all.
bool worker_room(const PeerKey& peer);
int workers_live();
// Takes the record, 0 to workers_max - 1, of a worker that is about to serve a connection
// from peer; worker_room must hold. The record stays taken until worker_ended or
// worker_abandoned gives it back. Which entry it serves is the hand-over's (serving.h).
int worker_reserve(const PeerKey& peer);
// Records that worker pid holds record w.
void worker_started(int w, pid_t pid);
// Gives record w back when its worker could not be started.
void worker_abandoned(int w);
// Forgets worker pid; returns its record, or -1 for a process it does not know.
int worker_ended(pid_t pid);

// What the main process holds for each peer IPv4 address: its connections whose name has not
// arrived (the pending set) and its live workers. It lives in one anonymous mapping that
// workers do not inherit (MADV_DONTFORK), sized once at start-up; nothing here allocates or
// fails after that, and a fork copies none of it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

struct PeerLimits {
    int pending_max;          // connections waiting for their name, in all
    int workers_max;          // live workers in all
    int workers_per_address;  // live workers of one peer address
};

// Maps the bookkeeping for these limits, zeroed; ends the process through err when the
// system has no memory for it. Called once, before the first fork.
void peers_init(const PeerLimits& limits);
const PeerLimits& peer_limits();

// ---- the pending set ----------------------------------------------------------------------

struct PendingConn {
    int fd;  // -1 while the slot is free
    in_addr_t peer;
    int64_t deadline_ms;  // on the monotonic clock
};

int pending_count();
bool pending_full();
// Adds connection fd from peer; returns its slot. The set must not be full.
int pending_add(int fd, in_addr_t peer, int64_t deadline_ms);
// Forgets the connection in slot (it neither closes nor logs).
void pending_remove(int slot);
const PendingConn& pending_at(int slot);
// The slot of the oldest pending connection, or -1 when there is none. All deadlines are the
// same time after the accept, so the oldest is also the first to expire.
int pending_oldest();
// The slot to give up when the set is full: the oldest connection of the address that holds
// the most pending ones, so that a flood only ever costs the flooder's own connections.
int pending_victim();

// ---- live workers -------------------------------------------------------------------------

// Whether one more worker may serve a connection from peer: fewer than workers_per_address
// of that address, and fewer than workers_max in all.
bool worker_room(in_addr_t peer);
int workers_live();
// Records that worker pid serves entry for a connection from peer; worker_room must hold.
void worker_started(pid_t pid, int entry, in_addr_t peer);
// Forgets worker pid; returns the entry it served, or -1 for a process it does not know.
int worker_ended(pid_t pid);

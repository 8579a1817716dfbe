// Which live workers serve which entry: the hand-over between the main process and its
// workers. An entry is current while at least one live worker serves its name, one of them
// has stored a text since the first of them registered, and one stored within the silence
// limit; so a second connection under a live name does not clear `active`, only the end of
// the last worker or the silence of all of them does.
//
// The record is one shared mapping that the main process makes before its first fork and
// every worker of this run inherits: per entry the number of live workers that serve it and
// when one of them last stored, per worker record the entry it serves, its peer, when it
// last stored and whether the main process has displaced it. One robust process-shared mutex
// guards it, so a holder that dies only hands the lock on. The main process counts a worker in
// before the fork; a worker counts itself out when its connection ends (also on SIGTERM), and
// the main process counts out one that a signal ended or that it displaces. Counting out is
// done once, by whichever comes first, so it holds whether or not the main process still
// runs: workers that outlive it count each other out. A server started again makes a record
// of its own, and the workers of an earlier run are in neither's count (run.h tells them).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "address.h"
#include "stat_table.h"

// Maps the record for workers_max worker records; ends the process through err when it
// cannot. Called once, before the first fork.
void serving_init(int workers_max);

// Counts worker record w, which serves no entry yet, in as serving entry `index` for a
// connection from peer, as if it had stored at now_ms (its silence counts from its start).
// When no live worker served the entry, its `active` is set to 0 first: the new
// connection's first text makes it current, never an earlier connection's text.
void serving_start(int w, int index, STATentry* entry, const Peer& peer, std::int64_t now_ms);

// Counts worker record w out, if it is still counted in; when it was the last live worker of
// its entry, the entry's `active` is set to 0 (by a worker only while the entry still holds
// name; the main process passes no name). Returns the number of live workers left on the entry.
// The main process also counts out a live worker that it displaces (silent past the limit, or
// its rights revoked): the worker learns it by serving_counted and ends, resetting its
// connection.
int serving_end(int w, STATtable* table, const char* name);

// Records that worker w is about to store a text at now_ms; called before the store. Returns
// false, having recorded nothing, when w is no longer counted in (the main process displaced
// it): the worker must then not store.
bool serving_stored(int w, std::int64_t now_ms);

// Whether worker w is still counted in: false once it was displaced or counted out.
bool serving_counted(int w);

// Ends the currency of entry index when no worker of it has stored for longer than silence_ms
// and it is current: `active` 0, once per silence. Returns true when this call ended it (the
// caller logs it). Called by a worker of the entry while it waits.
bool serving_silence(int index, STATentry* entry, std::int64_t silence_ms, std::int64_t now_ms);

// Live workers that serve entry index, as counted now.
int serving_count(int index);

// When the last live worker of entry index was counted out (monotonic clock, ms; 0 when no
// worker has served it yet): what a full table compares to give a new name the entry that
// has been idle longest. Taken under the lock as the count drops to 0, by whoever counts the
// worker out, so it holds before the main process has collected the worker.
std::int64_t serving_idle_since(int index);

// When a worker of entry index last stored a text (or started, if none stored since).
std::int64_t serving_active_since(int index);

// The worker of entry index that has been silent longest, if it has been silent for longer
// than silence_ms at now_ms; else -1.
int serving_silent_worker(int index, std::int64_t silence_ms, std::int64_t now_ms);

// The peer and entry of worker record w, or -1 as the entry when w serves none.
int serving_entry_of(int w);
Peer serving_peer_of(int w);

// The entry that a full table gives up for a new name when no entry is idle: of the entries
// whose workers have all been silent for longer than silence_ms, the one silent longest among
// those of the peer that holds the most of them; -1 when there is none.
int serving_silent_entry(std::int64_t silence_ms, std::int64_t now_ms);

// Displaces every worker of entry index (serving_end with no name); the entry is then idle.
void serving_displace_entry(int index, STATtable* table);

// Records a connection under entry index that ended before a worker was needed (its
// reporter closed right after its name): as a worker that started and ended at once, the
// entry is no longer current and becomes idle at now_ms unless live workers serve it.
void serving_brief(int index, STATentry* entry, std::int64_t now_ms);

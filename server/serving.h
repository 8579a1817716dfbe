// Which live workers serve which entry: the hand-over between the main process and its
// workers. An entry is current while at least one live worker serves its name and one of
// them has stored a text since the first of them registered; so a second connection under a
// live name does not clear `active`, and only the end of the last worker does.
//
// The record is one shared mapping that the main process makes before its first fork and
// every worker of this run inherits: per entry the number of live workers that serve it, per
// worker record the entry it serves. One robust process-shared mutex guards it, so a holder
// that dies only hands the lock on. The main process counts a worker in before the fork; a
// worker counts itself out when its connection ends (also on SIGTERM), and the main process
// counts out one that a signal ended. Counting out is done once, by whichever comes first, so
// it holds whether or not the main process still runs: workers that outlive it count each
// other out. A server started again makes a record of its own, and the workers of an earlier
// run are in neither's count.
#pragma once

#include <cstdint>

#include "stat_table.h"

// Maps the record for workers_max worker records; ends the process through err when it
// cannot. Called once, before the first fork.
void serving_init(int workers_max);

// Counts worker record w, which serves no entry yet, in as serving entry (index `index`).
// When no live worker served the entry, its `active` is set to 0 first: the new
// connection's first text makes it current, never an earlier connection's text.
void serving_start(int w, int index, STATentry* entry);

// Counts worker record w out, if it is still counted in; when it was the last live worker of
// its entry, the entry's `active` is set to 0 (by a worker only while the entry still holds
// name; the main process passes no name). Returns the number of live workers left on the entry.
int serving_end(int w, STATtable* table, const char* name);

// Live workers that serve entry index, as counted now.
int serving_count(int index);

// When the last live worker of entry index was counted out (monotonic clock, ms; 0 when no
// worker has served it yet): what a full table compares to give a new name the entry that
// has been idle longest. Taken under the lock as the count drops to 0, by whoever counts the
// worker out, so it holds before the main process has collected the worker.
std::int64_t serving_idle_since(int index);

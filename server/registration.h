// Registration: what becomes of a connection once its peer is known and once its name has
// arrived. Each step first decides, touching no descriptor and writing nothing, then
// conclude acts on the decision: it logs what the verdict tells, writes the entry and starts
// the worker of an admitted connection, and closes the connection in the main process. So
// every registering connection is closed in one place, once.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "address.h"
#include "clock.h"
#include "stat_table.h"

// A name needs one live worker, and two while a reporter that restarts replaces its old
// connection; a third connection under a name that two live workers serve is refused before
// any fork.
inline constexpr int workers_per_name = 2;

enum class Verdict {
    admit,             // start a worker for entry `index`
    waiting,           // the peer may connect; its name has not arrived yet
    nread,             // the stream ended or failed before a name came
    empty_name,        // the name is empty
    not_allowed,       // the peer, or the name for the peer, is not in the rights
    too_many_workers,  // the peer, or the server, has as many workers as it may run
    name_busy,         // two live workers serve the name already
    table_full,        // every entry is served: no room for a new name
};

struct Decision {
    Verdict verdict;
    int index = -1;           // admit: the entry the worker serves
    bool hand_over = false;   // admit: the entry is taken from another name for this one
    bool name_given = false;  // the refusal's line names the STAT
    int displace = -1;        // admit: the silent worker of the name that makes room
    bool silent = false;      // admit, hand_over: the entry's workers were all silent
};

// The silence limit: an entry none of whose workers has stored a text for this long is no
// longer current, and its silent workers give way to newcomers. 0 turns it off.
inline constexpr int default_silence_seconds = 30;  // three report periods

// Maps what registration keeps between connections (its log limiter) where workers do not
// inherit it, and takes the silence limit; ends the process through err when it cannot map.
// Called once at start-up.
void registration_init(std::int64_t silence_ms);

// Whether a connection from peer may wait for its name: its peer has reporting rights and
// room for one more worker. Only `waiting`, `not_allowed` or `too_many_workers`.
Decision decide_peer(const Peer& peer);

// What becomes of a connection from peer whose name is name[0..len) (a text of at most
// stat_name_max bytes without NUL, closed by a NUL at name[len]; an empty name is refused): admitted to a new entry, to
// its name's entry, or to an idle entry handed over, or refused. Reads the table and the
// bookkeeping only.
Decision decide_name(const STATtable* table, const Peer& peer, const char* name,
                     std::size_t len);

// Acts on decision d for connection fd_cmd from peer, whose name (when one arrived) is
// name[0..len): an admitted name is written into its entry (an entry handed over is logged
// and emptied first) and its worker is forked, counted in before the fork; a refusal writes
// its line, within the rate of its kind. Closes fd_cmd in every case but `waiting`.
void conclude(STATtable* table, int fd_cmd, const Peer& peer, const char* name,
              std::size_t len, const Decision& d);

// Acts on decision d for connection fd_cmd whose reporter has closed after its name (a read
// of the connection brings the end of the stream): no worker is started for it, and an
// admitted name is registered and its connect and exit lines logged as a worker that read
// the end of the stream at once would log them. Otherwise as conclude. Closes fd_cmd.
void conclude_ended(STATtable* table, int fd_cmd, const Peer& peer, const char* name,
                    std::size_t len, const Decision& d);

// Ends every worker whose peer or name the rights now in force forbid (after a reading
// again on SIGHUP): counted out, its entry no longer current when it was the last, logged
// once per worker. The worker resets its connection within a second and stores nothing more.
void revoke_forbidden(STATtable* table);

// Writes the summaries of refusal lines left out; returns when the next falls due, or
// INT64_MAX.
int64_t registration_flush_log(int64_t now_ms);

// The connections of nameless_flood: loopback connections from a chosen source address,
// and the attacker processes that keep a server's set of nameless connections full.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// A non-blocking connection from source (host byte order) to 127.0.0.1:port that is reset
// when closed; -1 when the system refused one. The source port is chosen at the connect, so
// that each source address has the whole range of ports to itself.
int open_from(uint32_t source, int port);

// Whether connection s has completed its handshake. Over loopback the handshake is done
// within the connect call unless the listener's accept queue was full and dropped the SYN.
bool established(int s);

// The attackers run in processes of their own, each cycling over every P-th address, since
// their connections together exceed what one process may hold; these counters and the stop
// flag live in a mapping shared with them.
struct FloodCounters {
    std::atomic<long> opened, refused;
};

struct Flood {
    std::vector<pid_t> pids;
    FloodCounters* counters = nullptr;  // shared with the attacker processes, one each
    std::atomic<bool>* stop = nullptr;  // in the same mapping
    size_t map_size = 0;
};

// Starts min(processes, addresses) attacker processes: addresses 127.1.0.1 onwards, each
// holding its newest `hold` nameless connections to 127.0.0.1:port and resetting its oldest
// as it opens the next; rate connections a second in all, or without pause when 0. False
// when a process could not be started (those started are in f, for stop_flood).
bool start_flood(Flood& f, int addresses, int hold, int port, int processes, double rate);
// The connections the attackers have opened, and those the accept queue turned away.
long flood_opened(const Flood& f);
long flood_refused(const Flood& f);
// Stops the attackers, collects them (their connections are reset as they end) and frees f.
void stop_flood(Flood& f);

// The connection worker: the child process that serves one reporter's connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "stat_table.h"

// Runs in the child after the fork: serves connection conn with entry index of table,
// registered under name, as worker record w (serving.h), until the reporter goes away or
// SIGTERM arrives, then counts itself out and ends the process with status 0. The entry stops
// being current once no worker of it has stored a text for silence_ms (0: never). The child
// keeps only its own connection and the standard descriptors. A quiet worker writes no
// connect and exit lines (its peer connects faster than reporters do: peer_log.h).
[[noreturn]] void serve(int conn, int w, STATtable* table, int index, const char* name, bool quiet,
                        std::int64_t silence_ms);

// Writes a connection's connect or exit line (what: "Connect", "Exit") as the worker writes
// it: "Brellix-<pid>:> Connect -> [ADDRESS] STAT= \"NAME\" TIME: <ctime>".
void log_connection(const char* what, const in6_addr& peer, const char* name, std::size_t len);

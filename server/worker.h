// The connection worker: the child process that serves one reporter's connection.
#pragma once

#include <cstddef>

#include "stat_table.h"

// Whether entry holds the name name[0..len): read within the field, whatever another process
// wrote there.
bool holds_name(const STATentry* entry, const char* name, std::size_t len);

// Runs in the child after the fork: serves connection conn with entry, registered under
// name, until the reporter goes away, then ends the process with status 0. The child keeps
// only its own connection and the standard descriptors.
[[noreturn]] void serve(int conn, STATentry* entry, const char* name);

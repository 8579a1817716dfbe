// How the support library tells of a fault it cannot hand back to its caller (a server that
// never became ready, a segment that cannot be attached): through one handler, which a test
// program sets to fail the running test and a benchmark leaves at its default.
#pragma once

#include <string>

namespace support {

using FaultHandler = void (*)(const std::string& what);

// Tells the handler of a fault; the default handler writes it to standard error and ends the
// program with status 2, as a measurement cannot go on without what failed.
void report_fault(const std::string& what);

// Replaces the handler (nullptr restores the default); returns the one it replaces.
FaultHandler set_fault_handler(FaultHandler handler);

// True when the environment variable CI is "true": the environment is made to hold all that
// a test needs, so a test that cannot run there fails instead of skipping.
bool in_ci();

}  // namespace support

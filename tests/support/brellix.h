// The status server as tests and benchmarks run it: started on a key and port, ready once
// its ready line is out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "shm.h"

namespace support {

// The line Brellix writes once it listens.
inline constexpr const char* brellix_ready_line = "*** READY! ***";

// How start_brellix runs the server.
struct BrellixOptions {
    std::string path = BRELLIX_PATH;     // the program
    std::vector<std::string> extra{};    // further arguments, after -k and -p
    std::vector<std::string> wrapper{};  // words run before it (prlimit, setpriv ...), the
                                         // first an absolute path; none: run directly
    Millis ready_within = 10s;
    Process::Net net = Process::host_network;
};

// Options for a test that follows every connect line of thousands of connections a second
// from many addresses: the bound on all peers' connect and exit lines is lifted (-l 0), each
// peer's own bound staying.
BrellixOptions unbounded_connect_lines();

// Starts the server on key and port as options say, without waiting.
Process launch_brellix(key_t key, uint16_t port, const BrellixOptions& options = {});

// Waits until server has written its ready line; false, with a fault that shows what it
// wrote, when it has not within timeout.
bool wait_ready(Process& server, Millis timeout = 10s);

// launch_brellix, then wait_ready within options.ready_within; nothing when it did not come
// up (the fault tells why; the process has ended).
std::optional<Process> start_brellix(key_t key, uint16_t port, const BrellixOptions& options = {});

// A running server on a free port with a key of its own, ready (a fault when not).
struct Server {
    ShmKey key;
    uint16_t port;
    Process proc;
    Server();
    explicit Server(uint16_t p);
    // Runs under resource limits of its own, given as prlimit(1) options such as
    // "--nofile=128:128".
    explicit Server(const std::vector<std::string>& prlimit_options);
    // Runs on port p as options say (its further arguments, say).
    Server(uint16_t p, const BrellixOptions& options);
};

}  // namespace support

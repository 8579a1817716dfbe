// What the service benchmarks' drivers share: the clock, bounded waits, fresh segment keys,
// free ports and small /proc reads. Each aborts the program (status 2) only where a run
// cannot go on without it, which it says.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double now();

// Polls cond every step_us microseconds until it holds or timeout seconds pass; its last
// answer.
template <typename Cond>
bool poll_until(Cond cond, double timeout, int step_us = 100) {
    const double end = now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (now() > end) return false;
        usleep(static_cast<useconds_t>(step_us));
    }
}

// A key from base up (base + 4,096 keys per process id) under which no segment exists yet;
// ends the program, naming it as program, when there is none.
key_t fresh_key(key_t base, const char* program);

// Whether port can be bound now on the wildcard address of family, with no address reuse;
// an IPv6 socket is dual-stack, as the servers' are.
bool bindable(int family, int port);

// A port that a server can bind now, as Brellix binds (both families, no address reuse),
// below the system's range of ports for outgoing connections, so that no connection of an
// earlier measurement waiting out its close holds it; ends the program when there is none.
int free_port(const char* program);

// The whole of a small file, at most 1 MiB, read with read(2): a /proc file of a process that
// ends meanwhile just reads short or empty.
std::string read_file(const char* path);

// The live children of pid, from the kernel's list (zombies too, until collected).
std::vector<pid_t> children_of(pid_t pid);

}  // namespace bench

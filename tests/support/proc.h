// What /proc tells of processes and sockets. A process may end while it is read: every
// reader then answers as for a process that is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// The whole of a small file, at most 1 MiB, read with read(2); "" when it cannot be opened.
std::string read_file(const std::string& path);

// The state letter of /proc/PID/stat (R, S, Z ...), or 0 when the process is gone.
char process_state(pid_t pid);
// Whether the process exists and has not ended (a zombie has ended).
bool running(pid_t pid);

// The children of parent, of all its threads, from the kernel's lists of them (or, where it
// keeps none, from the parent field of every process): those that have ended and are not
// collected yet too.
std::vector<pid_t> child_pids(pid_t parent);
// How many there are, how many of them are zombies, and how many have not ended.
int child_count(pid_t parent);
int zombie_children(pid_t parent);
int live_children(pid_t parent);

// The open descriptors of pid, or with socket_only its sockets; -1 when it cannot be read.
int open_descriptors(pid_t pid, bool socket_only = false);
int open_sockets(pid_t pid);
// The IPv4 and IPv6 TCP sockets of any process whose local port is port, those in
// TIME_WAIT left out (the side that closed first keeps them).
int open_sockets_on(uint16_t port);

// A "Name:   N kB" field of /proc/PID/status (field given with its colon, as "VmRSS:") or
// of /proc/PID/smaps_rollup; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field);
long smaps_rollup_kib(pid_t pid, const std::string& field);
long rss_kib(pid_t pid);
long private_dirty_kib(pid_t pid);

// The CPU time of every thread of pid (utime + stime of /proc/PID/stat), in seconds at the
// clock tick's resolution; NaN when it cannot be read.
double cpu_seconds(pid_t pid);
// The CPU time of the main thread of pid (/proc/PID/schedstat), in nanoseconds; 0 when it
// cannot be read.
double thread_cpu_ns(pid_t pid);

}  // namespace support

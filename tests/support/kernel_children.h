// A process's children from the kernel's own list of them: one small read, where child_pids
// (proc.h) reads the stat file of every process on the host. For waits inside a measured
// interval, whose figure would otherwise carry the cost of the reads.
#pragma once

#include <sys/types.h>

#include <vector>

namespace support {

// The children that parent's main thread started (/proc/PID/task/PID/children), those that
// have ended and are not collected yet too; child_pids(parent) where the kernel keeps no such
// list.
std::vector<pid_t> kernel_child_pids(pid_t parent);
// How many of them have not ended.
int kernel_live_children(pid_t parent);

}  // namespace support

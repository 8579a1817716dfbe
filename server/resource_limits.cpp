#include "resource_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Connections whose name has not arrived yet: as many as the descriptor limit leaves room
// for, at most pending_ceiling. Kept free of them: the standard descriptors, the listener,
// the signalfd, the epoll instance, and a connection being accepted and forked.
constexpr int pending_ceiling = 16384;
constexpr int descriptor_reserve = 64;

// Live workers. A host legitimately runs a reporter per STAT, 300 of them, and a second
// connection per name while reporters restart; every host's reporters may come from one
// address (loopback, or a NAT). Two workers a name make 600 at most; one peer may hold up to
// 1024 workers, and all together up to 4096, which bind once they are cut to what the process
// limits leave (RLIMIT_NPROC and the control group's pids.max, less a margin for the main
// process and what else runs), one peer never taking more than half. A connection beyond
// them is closed before any fork.
constexpr int workers_ceiling = 4096;
constexpr int workers_per_address_ceiling = 1024;
constexpr long process_reserve = 16;

// The soft limit of resource, first raised to its hard limit where allowed.
long raised_limit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) < 0) return RLIM_INFINITY;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised{l.rlim_max, l.rlim_max};
        if (setrlimit(resource, &raised) == 0) l.rlim_cur = l.rlim_max;
    }
    return l.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(l.rlim_cur);
}

// The pids.max of the control group this process runs in (a unit's TasksMax), or LONG_MAX.
long cgroup_process_limit() {
    char line[512];
    int f = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (f < 0) return LONG_MAX;
    ssize_t n = read(f, line, sizeof line - 1);
    close(f);
    if (n <= 0) return LONG_MAX;
    line[n] = '\0';
    // The unified hierarchy's line is "0::/path".
    char* path = std::strstr(line, "0::/");
    if (path == nullptr || (path != line && path[-1] != '\n')) return LONG_MAX;
    path += 3;
    path[std::strcspn(path, "\n")] = '\0';
    char file[600];
    std::snprintf(file, sizeof file, "/sys/fs/cgroup%s/pids.max", path);
    f = open(file, O_RDONLY | O_CLOEXEC);
    if (f < 0) return LONG_MAX;
    n = read(f, line, sizeof line - 1);
    close(f);
    if (n <= 0) return LONG_MAX;
    line[n] = '\0';
    long limit = std::strtol(line, nullptr, 10);
    return limit > 0 ? limit : LONG_MAX;
}

int clamp(long value, int low, int high) {
    return static_cast<int>(value < low ? low : value > high ? high : value);
}

}  // namespace

PeerLimits peer_limits_here() {
    long descriptors = raised_limit(RLIMIT_NOFILE) - descriptor_reserve;
    long processes = raised_limit(RLIMIT_NPROC);
    long group = cgroup_process_limit();
    if (group < processes) processes = group;
    processes = processes == LONG_MAX ? workers_ceiling : processes - process_reserve;
    PeerLimits limits;
    limits.pending_max = clamp(descriptors, 16, pending_ceiling);
    limits.workers_max = clamp(processes, 2, workers_ceiling);
    limits.workers_per_address = clamp(limits.workers_max / 2, 1, workers_per_address_ceiling);
    return limits;
}

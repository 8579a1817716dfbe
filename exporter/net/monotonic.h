// The exporter's one clock: seconds on the monotonic clock, which no change of the date
// moves. Deadlines, the cache of credentials, the pace of log lines and the look at
// certificate files all read it; a wait in milliseconds is converted where it is made.
#pragma once

#include <ctime>

inline double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The server's one clock: monotonic milliseconds, as deadlines, silences, idle times and log
// windows count them, in the main process and in its workers alike. Async-signal-safe.
#pragma once

#include <cstdint>
#include <ctime>

inline std::int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The clock and the bounded wait that tests and benchmarks share.
#pragma once

#include <chrono>
#include <thread>

namespace support {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Seconds on the monotonic clock, for figures.
double now_seconds();

// Milliseconds left until deadline, 0 once it has passed (a poll(2) timeout).
int remaining_ms(Clock::time_point deadline);

// Asks cond every step until it holds or timeout passes; its last answer, asked once more at
// the deadline.
template <class Cond, class Rep, class Period>
bool poll_until(Cond&& cond, std::chrono::duration<Rep, Period> timeout,
                std::chrono::microseconds step = 5ms) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (!cond()) {
        if (Clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace support

#include "clock.h"

namespace support {

double now_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace support

// What a benchmark's heading tells of its run: when it ran, and on what CPU.
#pragma once

#include <string>

namespace support {

// The time now as "YYYY-MM-DD HH:MM UTC".
std::string utc_minute();

// The model name of the host's first CPU, from /proc/cpuinfo; "unknown" when it has none.
std::string cpu_model();

}  // namespace support

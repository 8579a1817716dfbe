#include "host_info.h"

#include <ctime>
#include <sstream>

#include "proc.h"

namespace support {

std::string utc_minute() {
    char date[64];
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
    return date;
}

std::string cpu_model() {
    std::istringstream in(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace support

// What the printer's tests share: its ticks read from its output, and entries written into
// the table as a reporter's worker writes them.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "output.h"

namespace printer_test {

using namespace support;

inline const std::string empty_tick = std::string(printer_tick_header) + "\n";

// The printer's words for key and interval.
inline std::vector<std::string> printer_argv(const std::string& key, const std::string& interval) {
    return {"Morventil", key, interval};
}

// The complete ticks in out from position from on, each from its header to the next header;
// the last one counts only once its empty line has arrived.
inline std::vector<std::string> ticks(const std::string& out, size_t from = 0) {
    std::vector<std::string> all;
    size_t at = out.find(printer_tick_header, from);
    while (at != std::string::npos) {
        size_t next = out.find(printer_tick_header, at + 1);
        std::string block = out.substr(at, next == std::string::npos ? next : next - at);
        if (next == std::string::npos && !block.ends_with("\n\n")) break;
        all.push_back(block);
        at = next;
    }
    return all;
}

// Waits until n complete ticks have arrived from position from on.
inline bool wait_ticks(Process& p, size_t n, Millis timeout, size_t from = 0) {
    return p.wait_output(
        [&](const std::string& out, const std::string&) { return ticks(out, from).size() >= n; },
        timeout);
}

// The first tick that surely copied the table after now: a tick that arrives later may still
// have copied it just before, so this is the second tick that arrives from now on.
inline std::string tick_copied_after_now(Process& p) {
    p.drain();
    size_t from = p.out().size();
    if (!wait_ticks(p, 2, 10s, from)) return "(no tick: " + p.out().substr(from) + ")";
    return ticks(p.out(), from)[1];
}

// Waits until a tick that arrives from now on holds line.
inline bool wait_tick_with(Process& p, const std::string& line, Millis timeout) {
    p.drain();
    size_t from = p.out().size();
    return p.wait_output(
        [&](const std::string& out, const std::string&) {
            for (const auto& t : ticks(out, from))
                if (t.find(line) != std::string::npos) return true;
            return false;
        },
        timeout);
}

// Writes entry i of t: the bytes of name and values, each followed by a NUL, and active.
inline void put(STATtable& t, int i, std::string_view name, std::string_view values,
                int32_t active) {
    STATentry& e = t.entry[i];
    std::memcpy(e.name, name.data(), name.size());
    e.name[name.size()] = '\0';
    std::memcpy(e.values, values.data(), values.size());
    e.values[values.size()] = '\0';
    e.active = active;
}

// All 300 entries active, as "s<i>" with values "v<i>"; and the lines they print.
inline void put_all(STATtable& t) {
    for (int i = 0; i < stat_max_entries; ++i)
        put(t, i, "s" + std::to_string(i), "v" + std::to_string(i), 1);
}
inline std::string all_lines() {
    std::string lines;
    for (int i = 0; i < stat_max_entries; ++i)
        lines += "s" + std::to_string(i) + " v" + std::to_string(i) + "\n";
    return lines;
}

}  // namespace printer_test

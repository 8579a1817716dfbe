// Fillers of a status table image, as a reporter's server writes one: for the tests of the
// formatter on images in memory and for those of the real exporter on segments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "stat_table.h"

namespace exporter_fixture {

// Writes entry i whole: name and values cut to their fields (a text as long as its field or
// longer fills it with no NUL), the rest of the entry zero, then active.
inline void put_entry(STATtable& t, int i, const std::string& name, const std::string& values,
                      int32_t active) {
    STATentry& e = t.entry[i];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    std::memcpy(e.values, values.data(), std::min(values.size(), sizeof e.values));
    stat_store(e.active, active);
}

// Replaces entry i's text as a worker does: the bytes and their NUL.
inline void put_text(STATtable& t, int i, const std::string& values) {
    STATentry& e = t.entry[i];
    std::size_t n = std::min(values.size(), sizeof e.values - 1);
    std::memcpy(e.values, values.data(), n);
    e.values[n] = '\0';
}

// 300 names of 57 bytes 0xFF and a number, each with the text "1 1 ... 1" of 499 bytes: the
// longest exposition a reporter can ask for without the text label. A variant other than 0
// gives entry 0 another text, so that each variant is a reading of its own.
inline void fill_amplifying(STATtable& t, int variant = 0) {
    std::string ones;
    while (ones.size() < 499) ones += "1 ";
    ones.resize(499);
    for (int i = 0; i < stat_max_entries; ++i) {
        char index[8];
        std::snprintf(index, sizeof index, "%03d", i);
        put_entry(t, i, std::string(57, '\xff') + index + "\xff\xff\xff", ones, 1);
    }
    if (variant != 0) put_text(t, 0, std::to_string(variant));
    stat_store(t.count, stat_max_entries);
}

}  // namespace exporter_fixture

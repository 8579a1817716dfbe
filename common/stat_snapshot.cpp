#include <cstring>

#include "stat_table.h"

int stat_table_snapshot(const STATtable* segment, STATtable* copy) {
    // The loads come first: a registration raises `count` after the entry's name, and a
    // worker sets `active` after its text, both with release stores.
    std::int32_t count = stat_load(segment->count);
    bool was_current[stat_max_entries];
    for (int i = 0; i < stat_max_entries; ++i)
        was_current[i] = stat_load(segment->entry[i].active) != 0;
    std::memcpy(copy, segment, stat_table_size);
    for (int i = 0; i < stat_max_entries; ++i) {
        bool current = was_current[i] && copy->entry[i].active != 0;
        copy->entry[i].active = current ? 1 : 0;
    }
    // The segment is writable by every local user: a count outside the table is cut to it.
    copy->count = count < 0 ? 0 : count > stat_max_entries ? stat_max_entries : count;
    return copy->count;
}

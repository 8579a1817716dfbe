#include <atomic>
#include <cstddef>
#include <cstring>

#include "stat_entry.h"

namespace {

// The readings of one entry that a snapshot takes at most before it leaves the entry out.
// A worker replaces a text in well under a microsecond, and the reader needs one quiet
// moment of two readings; more tries only cost time while a reporter floods its entry.
constexpr int settle_tries = 8;

// The bytes of an entry that a reading takes: its name and its values field.
constexpr std::size_t text_bytes = offsetof(STATentry, active);

bool current(const STATentry& e) {
    return stat_load(e.active) != 0;
}

// One reading of entry seg into copy; the acquire fence keeps every load of the copy ahead
// of the `active` load that follows it.
void read_entry(const STATentry& seg, STATentry& copy) {
    std::memcpy(&copy, &seg, text_bytes);
    std::atomic_thread_fence(std::memory_order_acquire);
}

}  // namespace

bool stat_entry_snapshot(const STATentry* seg, STATentry* copy, bool* unchanged) {
    // A worker stores `active` 0 before it replaces a text, so a reading that spans a store
    // shows `active` 0 at its end unless the worker completed a whole store within it; a
    // second reading that agrees leaves that only to another store that tore the text the
    // same way. An earlier settled reading in copy is a first reading like any other: a text
    // that has not changed since costs one compare and no copy.
    bool copied = copy->active == 1;
    bool read_now = false;
    for (int tries = 0; tries < settle_tries; ++tries) {
        if (copied && current(*seg)) {
            bool same = std::memcmp(seg, copy, text_bytes) == 0;
            std::atomic_thread_fence(std::memory_order_acquire);  // the compare before the load
            if (same && current(*seg)) {
                copy->active = 1;
                if (unchanged != nullptr) *unchanged = !read_now;
                return true;
            }
        }
        copied = current(*seg);
        if (copied) {
            read_entry(*seg, *copy);
            read_now = true;
        }
    }
    if (!read_now) read_entry(*seg, *copy);  // a reader may show a name and text not current
    copy->active = 0;
    if (unchanged != nullptr) *unchanged = false;
    return false;
}

int stat_table_snapshot(const STATtable* segment, STATtable* copy) {
    // `count` first: a registration raises it after the entry's name, with a release store.
    std::int32_t count = stat_load(segment->count);
    // The segment is writable by every local user: a count outside the table is cut to it.
    count = count < 0 ? 0 : count > stat_max_entries ? stat_max_entries : count;
    for (int i = 0; i < count; ++i) stat_entry_snapshot(&segment->entry[i], &copy->entry[i]);
    for (int i = count; i < stat_max_entries; ++i) copy->entry[i].active = 0;
    copy->count = count;
    return count;
}

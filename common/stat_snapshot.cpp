#include <atomic>
#include <cstddef>
#include <cstdint>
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
    const std::int32_t active_before = copy->active;
    // What copy held, kept before it is first read over, only when unchanged is asked for.
    STATentry before;
    bool kept = false;
    auto read_over = [&] {
        if (unchanged != nullptr && !kept) {
            std::memcpy(&before, copy, sizeof before);
            kept = true;
        }
        read_entry(*seg, *copy);
    };
    auto result = [&](std::int32_t active) {
        copy->active = active;
        if (unchanged != nullptr)
            *unchanged =
                kept ? std::memcmp(&before, copy, sizeof before) == 0 : active_before == active;
        return active == 1;
    };
    bool copied = copy->active == 1;
    bool read_now = false;
    for (int tries = 0; tries < settle_tries; ++tries) {
        if (copied && current(*seg)) {
            bool same = std::memcmp(seg, copy, text_bytes) == 0;
            std::atomic_thread_fence(std::memory_order_acquire);  // the compare before the load
            if (same && current(*seg)) return result(1);
        }
        copied = current(*seg);
        if (copied) {
            read_over();
            read_now = true;
        }
    }
    // A reader may show a name and text not current; bytes that copy holds already are only
    // compared.
    if (!read_now && std::memcmp(seg, copy, text_bytes) != 0) read_over();
    return result(0);
}

int stat_table_snapshot(const STATtable* segment, STATtable* copy, bool* unchanged) {
    // `count` first: a registration raises it after the entry's name, with a release store.
    std::int32_t count = stat_load(segment->count);
    // The segment is writable by every local user: a count outside the table is cut to it.
    count = count < 0 ? 0 : count > stat_max_entries ? stat_max_entries : count;
    bool same = copy->count == count;
    for (int i = 0; i < count; ++i) {
        // Asked of each entry only while the answer can still be yes: the asking keeps what a
        // changed entry's copy held.
        bool entry_same = false;
        bool ask = unchanged != nullptr && same;
        stat_entry_snapshot(&segment->entry[i], &copy->entry[i], ask ? &entry_same : nullptr);
        same = ask && entry_same;
    }
    for (int i = count; i < stat_max_entries; ++i) {
        same = same && copy->entry[i].active == 0;
        copy->entry[i].active = 0;
    }
    copy->count = count;
    if (unchanged != nullptr) *unchanged = same;
    return count;
}

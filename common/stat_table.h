// The status table: the one System V shared-memory segment that the server, its workers
// and the printer share. A fixed byte image in host byte order, no header and no padding.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol.h"

inline constexpr int stat_max_entries = 300;
inline constexpr int stat_shm_mode = 0777;            // every local user may attach it

struct STATentry {
    char name[stat_name_size];
    char values[stat_values_size];
    std::int32_t active;  // 1 while the values text is current, else 0
};

struct STATtable {
    std::int32_t count;  // entries handed out to names so far, 0 to 300
    STATentry entry[stat_max_entries];
};

inline constexpr std::size_t stat_entry_size = 568;
inline constexpr std::size_t stat_table_size = 170404;

static_assert(offsetof(STATentry, name) == 0);
static_assert(offsetof(STATentry, values) == 64);
static_assert(offsetof(STATentry, active) == 564);
static_assert(sizeof(STATentry) == stat_entry_size);
static_assert(offsetof(STATtable, count) == 0);
static_assert(offsetof(STATtable, entry) == 4);
static_assert(sizeof(STATtable) == 4 + stat_max_entries * stat_entry_size);
static_assert(sizeof(STATtable) == stat_table_size);
static_assert(offsetof(STATtable, entry) + 299 * stat_entry_size + offsetof(STATentry, active) ==
              stat_table_size - 4);
static_assert(alignof(STATtable) == 4 && alignof(STATentry) == 4);

// `count` and `active` are single aligned 32-bit stores. The release order keeps every
// earlier store (a name, a values text and its NUL) ahead of them for any reader.
inline void stat_store(std::int32_t& cell, std::int32_t value) {
    std::atomic_ref<std::int32_t>(cell).store(value, std::memory_order_release);
}
inline std::int32_t stat_load(const std::int32_t& cell) {
    // A load never writes, so the cell may lie in a read-only attachment.
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(cell))
        .load(std::memory_order_acquire);
}
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

// Takes one reading of the segment into copy: copy->count is `count` as read first (acquire),
// cut to 0..300, and each entry below it is read by stat_entry_snapshot (stat_entry.h), with its `active` 1
// in the copy when it is current with a settled text, else 0. A counted entry's name is
// complete. Entries from the count on are not read: their `active` in copy is 0, their
// names and texts are left as they were. copy may hold anything; when it holds the last
// reading, unchanged texts are only compared. *unchanged, when given, is set to whether copy
// holds the very bytes it held before the call, so that a reader can tell a new reading
// without a copy of the last one. Returns the cut count.
// Reads the segment only; it may be attached read-only.
int stat_table_snapshot(const STATtable* segment, STATtable* copy, bool* unchanged = nullptr);

// Gets the segment under key with size 170404 and IPC_CREAT|0777 (so the first program to
// start creates it, zero-filled) and attaches it read-write where the system chooses.
// On failure writes "### Cannot get SHM..." or "### Cannot attach SHM..." as a line to the
// standard output and returns nullptr; the caller ends the process.
STATtable* stat_table_attach(key_t key);

#include "stat_entry.h"

#include <atomic>
#include <cassert>
#include <cstring>

void stat_table_empty(STATtable* table) {
    std::memset(table, 0, stat_table_size);
}

void stat_entry_register(STATtable* table, int index, const char* name, std::size_t len) {
    assert(index >= 0 && index < stat_max_entries && len < stat_name_size);
    std::memcpy(table->entry[index].name, name, len);
    table->entry[index].name[len] = '\0';
    // The name before the count that makes the entry visible (release).
    if (stat_load(table->count) == index) stat_store(table->count, index + 1);
}

void stat_entry_clear(STATentry* entry) {
    stat_store(entry->active, 0);
}

void stat_entry_hand_over(STATentry* entry) {
    stat_store(entry->active, 0);
    std::atomic_ref<char>(entry->values[0]).store('\0', std::memory_order_release);
}

void stat_entry_store_values(STATentry* entry, const char* text, std::size_t n) {
    assert(n <= stat_values_max);
    // `active` 0 first: a reader that sees the entry current both before and after its copy
    // then knows that no store of this text fell within the copy, unless all of it did. The
    // release fence keeps `active` 0 ahead of every store after it, the text's bytes copied
    // at full speed among them (byte-wise release stores cost the worker 15 times as much).
    stat_store(entry->active, 0);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(entry->values, text, n);
    std::atomic_ref<char>(entry->values[n]).store('\0', std::memory_order_release);
    stat_store(entry->active, 1);
}

// name has no NUL in its len bytes, so equal bytes and a NUL behind them are the whole test;
// no scan of the field for its NUL.
bool stat_entry_holds_name(const STATentry* entry, const char* name, std::size_t len) {
    return len < stat_name_size && entry->name[len] == '\0' &&
           std::memcmp(entry->name, name, len) == 0;
}

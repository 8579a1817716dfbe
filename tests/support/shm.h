// System V keys and the status table under them, for tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "stat_table.h"

namespace support {

// A random key (from 0x10000000 up) under which no segment exists now.
key_t unused_key();

// Removes the segment under key, if there is one.
void remove_segment(key_t key);

// A field's text: its bytes up to the first NUL, or all size of them.
std::string field_text(const char* field, std::size_t size);

// A key under which no segment exists when it is made; the destructor removes any segment
// made under it meanwhile.
class ShmKey {
   public:
    ShmKey();
    ~ShmKey();
    ShmKey(const ShmKey&) = delete;
    ShmKey& operator=(const ShmKey&) = delete;
    key_t key() const { return key_; }
    std::string str() const { return std::to_string(key_); }
    // Whether a segment exists under the key now.
    bool exists() const;
    // Creates a segment of the given size under the key (a fault when it cannot).
    void create(std::size_t size) const;

   private:
    key_t key_;
};

// The segment under a key, attached read-write for inspection and for driving the table;
// a fault when there is none.
class Table {
   public:
    explicit Table(key_t key);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    bool ok() const { return table_ != nullptr; }
    STATtable& operator*() const { return *table_; }
    STATtable* operator->() const { return table_; }
    // Entry i's texts, up to the NUL or the end of the field.
    std::string name(int i) const;
    std::string values(int i) const;
    int32_t active(int i) const;
    int32_t count() const;

   private:
    STATtable* table_ = nullptr;
};

}  // namespace support

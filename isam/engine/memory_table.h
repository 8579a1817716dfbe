// The in-memory engine's own structures, shared by its sources and by nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "memory_engine.h"

struct pending_fault {
    std::uint32_t countdown;  // 0: none pending; 1: the next call fails
    int error;
};

struct memory_table {
    table_share share;  // share.engine points back here
    std::uint32_t record_length;
    std::vector<key_definition> keys;
    std::vector<unsigned char> records;  // record_count records of record_length bytes
    std::uint32_t record_count;
    std::vector<std::multiset<std::string>> indexes;  // one per key
    std::mutex lock;  // held from _dovik_readinfo to _dovik_writeinfo
    std::mutex fault_lock;
    pending_fault faults[engine_operation_count];
    std::atomic<std::uint64_t> calls[engine_operation_count];
};

struct memory_handle {
    table_handle handle;  // handle.engine points back here
    memory_table* table;
    bool holds_lock;
    unsigned char key_area[2 * max_key_image_length];  // new images from max_key_image_length
};

inline memory_table* table_of(table_handle* handle) {
    return static_cast<memory_table*>(handle->share->engine);
}
inline memory_handle* memory_handle_of(table_handle* handle) {
    return static_cast<memory_handle*>(handle->engine);
}
inline unsigned char* record_at(memory_table* table, std::uint32_t position) {
    return table->records.data() + std::size_t{position} * table->record_length;
}

// Stores `error` in the calling thread's error cell.
void set_thread_error(int error);

// Counts a call of `operation`; true, with the fault's error number set, when an injected
// fault fires on this call.
bool injected_failure(memory_table* table, engine_operation operation);

// Builds the image of `key` of `record` into `image`; returns its length.
std::uint32_t build_key_image(const memory_table* table, std::uint32_t key, unsigned char* image,
                              const unsigned char* record);

// The length of every image of `key`.
std::uint32_t key_image_length(const memory_table* table, std::uint32_t key);

// The share's record operations. check: 0 when `old_record` equals the stored current record
// (error_no_current_record when there is none, engine_error_stale_record when it differs).
// rewrite: copies `record` over the record at `position` (error_no_current_record when none).
int memory_check_old_record(table_handle* handle, const unsigned char* old_record);
int memory_rewrite_record(table_handle* handle, std::uint32_t position,
                          const unsigned char* record);

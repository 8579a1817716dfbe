// A small in-memory ISAM engine under the record update: fixed-length records addressed by
// position, keys made of byte segments of the record kept in ordered indexes, a per-thread
// error cell, a write lock per table, a log, space accounting, and fault injection for tests.
// It defines every engine operation that dovik.h declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dovik.h"

struct memory_table;

// Engine error numbers of its own, beside the system's and those in dovik.h.
inline constexpr int engine_error_stale_record = 150;   // old record differs from the stored one
inline constexpr int engine_error_image_missing = 151;  // a key delete found no such image

inline constexpr std::uint32_t max_record_length = 256;

// A key image is the concatenation of its segments' bytes, in the order given.
struct key_segment {
    std::uint32_t offset;
    std::uint32_t length;
};

struct key_definition {
    std::vector<key_segment> segments;
    bool unique;  // a write of an image already present fails with error_key_image_taken
};

struct table_layout {
    std::uint32_t record_length;  // 1 to max_record_length
    std::vector<key_definition> keys;
    std::uint32_t space_limit;
    std::uint32_t space_unit;
};

// The engine operations that can be made to fail, and those that are only counted.
enum class engine_operation : unsigned {
    readinfo,
    check_old_record,
    make_key,
    ck_delete,
    ck_write,
    rewrite_record,
    log_record,
    writeinfo,
};
inline constexpr unsigned engine_operation_count = 8;

// Every record and every key's images, in index order.
struct table_snapshot {
    std::vector<std::string> records;
    std::vector<std::vector<std::string>> indexes;
};

// Makes an empty table; nullptr when a segment lies outside the record or a key image would
// exceed max_key_image_length.
memory_table* memory_table_create(const table_layout& layout);
void memory_table_destroy(memory_table* table);

// Opens a handle on the table, without a current record; close it before the table goes.
table_handle* memory_table_open(memory_table* table);
void memory_table_close(table_handle* handle);

// The calls below take the table's lock, so a thread must not make them between its
// _dovik_readinfo and _dovik_writeinfo.

// Appends a record and adds its key images; space_used grows by the record's length and its
// images'. Returns its position, or -1 with the error number set (error_key_image_taken,
// error_no_space).
std::int64_t memory_table_insert(memory_table* table, const unsigned char* record);

// Under the table's lock, copies the record at `position` and makes it the handle's current
// record. 0, or -1 with error_no_current_record set when there is none.
int memory_table_read(table_handle* handle, std::uint32_t position, unsigned char* record);

// Makes the `nth` call (1 = the next one) of `operation` on this table fail with `error`; one
// fault per operation is pending at a time. make_key and the log cannot be made to fail.
void memory_table_fail_call(memory_table* table, engine_operation operation, std::uint32_t nth,
                            int error);
// Drops every pending fault; returns how many were pending.
unsigned memory_table_clear_faults(memory_table* table);

// Calls of `operation` on this table so far, and of _kel_thread_var by the calling thread.
std::uint64_t memory_table_calls(memory_table* table, engine_operation operation);
std::uint64_t memory_thread_var_calls();

// Under the table's lock: copies records and indexes; rebuilds every index from the records.
table_snapshot memory_table_snapshot(memory_table* table);
void memory_table_rebuild_indexes(memory_table* table);

// A log record as the engine writes it to dovik_log_file, in one write: this header in host
// byte order, then record_length bytes of the record.
struct log_header {
    std::int32_t operation;
    std::uint32_t position;
    std::int32_t outcome;
    std::uint32_t record_length;
};

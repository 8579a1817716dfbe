// The share's rewrite_record: records are rewritten in place.
#include <cstring>

#include "memory_table.h"

// Reached through the share's rewrite_record pointer. It takes no lock and leaves indexes and
// space_used alone, so dovik_update calls it under the lock, after the key changes.
int memory_rewrite_record(table_handle* handle, std::uint32_t position,
                          const unsigned char* record) {
    memory_table* table = table_of(handle);
    if (injected_failure(table, engine_operation::rewrite_record)) return -1;
    if (position >= table->record_count) {
        set_thread_error(error_no_current_record);
        return -1;
    }
    std::memcpy(record_at(table, position), record, table->record_length);
    return 0;
}

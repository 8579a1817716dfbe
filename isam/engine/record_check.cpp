// The share's check_old_record: the caller's old record must be the stored current record.
#include <cstring>

#include "memory_table.h"

int memory_check_old_record(table_handle* handle, const unsigned char* old_record) {
    memory_table* table = table_of(handle);
    if (injected_failure(table, engine_operation::check_old_record)) return -1;
    if (handle->record_position >= table->record_count) {
        set_thread_error(error_no_current_record);
        return -1;
    }
    // Another handle may have updated the record since this one read it.
    if (std::memcmp(record_at(table, handle->record_position), old_record, table->record_length) !=
        0) {
        set_thread_error(engine_error_stale_record);
        return -1;
    }
    return 0;
}

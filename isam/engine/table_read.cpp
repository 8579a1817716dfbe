// memory_table_read: reads a record and makes it the handle's current record.
#include <cstring>

#include "memory_table.h"

int memory_table_read(table_handle* handle, std::uint32_t position, unsigned char* record) {
    memory_table* table = table_of(handle);
    std::lock_guard guard(table->lock);
    if (position >= table->record_count) {
        set_thread_error(error_no_current_record);
        return -1;
    }
    std::memcpy(record, record_at(table, position), table->record_length);
    handle->record_position = position;
    handle->state_bits |= current_record_bit;
    return 0;
}

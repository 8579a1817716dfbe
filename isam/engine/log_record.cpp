// The log: one log_header and the record per call, in one write to dovik_log_file.
#include <unistd.h>

#include <cstring>

#include "memory_table.h"

int dovik_log_file = -1;  // C linkage from dovik.h

// -1 with errno's number set when the write fails or falls short.
extern "C" int _dovik_log_record(int operation, table_handle* handle, const unsigned char* record,
                                 std::uint32_t position, int outcome) {
    memory_table* table = table_of(handle);
    table->calls[static_cast<unsigned>(engine_operation::log_record)].fetch_add(
        1, std::memory_order_relaxed);
    const log_header header{operation, position, outcome, table->record_length};
    unsigned char buffer[sizeof header + max_record_length];
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + sizeof header, record, table->record_length);
    const std::size_t size = sizeof header + table->record_length;
    const ssize_t written = write(dovik_log_file, buffer, size);
    if (written == static_cast<ssize_t>(size)) return 0;
    set_thread_error(written < 0 ? errno : EIO);
    return -1;
}

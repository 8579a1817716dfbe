// _dovik_writeinfo: releases the lock that _dovik_readinfo took.
#include "memory_table.h"

// EINVAL for a mode other than writeinfo_release, EPERM when the handle holds no lock.
extern "C" int _dovik_writeinfo(table_handle* handle, int mode) {
    memory_table* table = table_of(handle);
    table->calls[static_cast<unsigned>(engine_operation::writeinfo)].fetch_add(
        1, std::memory_order_relaxed);
    memory_handle* opened = memory_handle_of(handle);
    if (mode != writeinfo_release) {
        set_thread_error(EINVAL);
        return -1;
    }
    if (!opened->holds_lock) {
        set_thread_error(EPERM);
        return -1;
    }
    opened->holds_lock = false;
    table->lock.unlock();
    return 0;
}

// _dovik_readinfo: takes the table's write lock for an update.
#include "memory_table.h"

// Only the write lock with reload is offered (EINVAL otherwise), and a handle holds at most
// one (EDEADLK). The share lives in memory, so reloading it needs no work.
extern "C" int _dovik_readinfo(table_handle* handle, int lock_kind, int reload) {
    memory_table* table = table_of(handle);
    if (injected_failure(table, engine_operation::readinfo)) return -1;
    memory_handle* opened = memory_handle_of(handle);
    if (lock_kind != readinfo_write_lock || reload != readinfo_reload) {
        set_thread_error(EINVAL);
        return -1;
    }
    if (opened->holds_lock) {
        set_thread_error(EDEADLK);
        return -1;
    }
    table->lock.lock();
    opened->holds_lock = true;
    return 0;
}

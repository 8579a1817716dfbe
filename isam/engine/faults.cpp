// Fault injection and call counting.
#include "memory_table.h"

void memory_table_fail_call(memory_table* table, engine_operation operation, std::uint32_t nth,
                            int error) {
    std::lock_guard guard(table->fault_lock);
    // Replaces any fault still waiting for this operation; an nth of 0 leaves none pending.
    table->faults[static_cast<unsigned>(operation)] = {nth, error};
}

unsigned memory_table_clear_faults(memory_table* table) {
    std::lock_guard guard(table->fault_lock);
    unsigned pending = 0;
    for (pending_fault& fault : table->faults) {
        // A fault that has fired stands at 0, so it is not counted.
        if (fault.countdown != 0) ++pending;
        fault = {};
    }
    return pending;
}

std::uint64_t memory_table_calls(memory_table* table, engine_operation operation) {
    return table->calls[static_cast<unsigned>(operation)].load(std::memory_order_relaxed);
}

bool injected_failure(memory_table* table, engine_operation operation) {
    const auto index = static_cast<unsigned>(operation);
    // Counted before the fault check, so calls made to fail are included.
    table->calls[index].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard guard(table->fault_lock);
    pending_fault& fault = table->faults[index];
    // Testing for 0 first keeps the unsigned countdown from wrapping. With nth 3, two calls pass,
    // the third fails, and later ones pass.
    if (fault.countdown == 0 || --fault.countdown != 0) return false;
    set_thread_error(fault.error);
    return true;
}

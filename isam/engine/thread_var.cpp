// The per-thread variables behind _kel_thread_var.
#include "memory_table.h"

namespace {
thread_local thread_vars this_thread_vars{};
thread_local std::uint64_t thread_var_calls = 0;
}  // namespace

extern "C" thread_vars* _kel_thread_var(void) {
    ++thread_var_calls;
    return &this_thread_vars;
}

std::uint64_t memory_thread_var_calls() {
    return thread_var_calls;
}

// The engine's own stores are not counted as calls of the update.
void set_thread_error(int error) {
    this_thread_vars.error_number = error;
}

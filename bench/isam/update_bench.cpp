// dovik_update on the in-memory engine: updates per second, engine calls per update beside
// the least an update can make, and allocations per update. An unchanged key costs two image
// builds and no index call; a changed key adds one delete and one write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "memory_engine.h"
#include "update.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation in the process is counted; the benchmark reads the count around its loop.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

constexpr std::uint32_t record_length = 32;
constexpr std::uint32_t key_count = 2;
constexpr std::uint32_t record_count = 100;

std::uint64_t engine_calls(memory_table* table) {
    std::uint64_t calls = memory_thread_var_calls();
    for (unsigned operation = 0; operation < engine_operation_count; ++operation)
        calls += memory_table_calls(table, static_cast<engine_operation>(operation));
    return calls;
}

std::uint64_t index_calls(memory_table* table) {
    return memory_table_calls(table, engine_operation::ck_delete) +
           memory_table_calls(table, engine_operation::ck_write);
}

// Record 0 updated back and forth between two records: with range(0) 0 they differ in a
// byte outside the keys, with 1 in both keys. range(1) 1 turns the log on, to /dev/null.
void BM_update(benchmark::State& state) {
    const bool keys_change = state.range(0) != 0;
    const bool log_on = state.range(1) != 0;
    table_layout layout{record_length, {{{{0, 8}}, true}, {{{8, 4}}, false}}, 1u << 30, 4};
    memory_table* table = memory_table_create(layout);
    unsigned char record[record_length];
    for (std::uint32_t position = 0; position < record_count; ++position) {
        std::memset(record, 'a', record_length);
        std::memcpy(record, &position, sizeof position);
        memory_table_insert(table, record);
    }
    table_handle* handle = memory_table_open(table);
    unsigned char current[record_length];
    unsigned char next[record_length];
    memory_table_read(handle, 0, current);
    std::memcpy(next, current, record_length);
    next[20] = 'b';
    if (keys_change) {
        next[5] = 'x';  // a unique image no other record has
        next[9] = 'y';
    }
    const int null_log = log_on ? open("/dev/null", O_WRONLY) : -1;
    dovik_log_file = null_log;

    const std::uint64_t calls_before = engine_calls(table);
    const std::uint64_t index_before = index_calls(table);
    const std::uint64_t allocations_before = allocations.load();
    std::uint64_t failures = 0;
    for (auto _ : state) {
        if (dovik_update(handle, current, next) != 0) ++failures;
        std::swap_ranges(current, current + record_length, next);
    }
    const auto updates = static_cast<double>(state.iterations());
    const std::uint64_t calls = engine_calls(table) - calls_before;
    const std::uint64_t heap = allocations.load() - allocations_before;
    const std::uint64_t index = index_calls(table) - index_before;

    // readinfo, check, two image builds per key, record write, (log,) writeinfo; a changed
    // key adds a delete and a write.
    const double least = 4 + 2 * key_count + (log_on ? 1 : 0) + (keys_change ? 2 * key_count : 0);
    state.counters["calls_per_update"] = static_cast<double>(calls) / updates;
    state.counters["least_calls_per_update"] = least;
    state.counters["index_calls_per_update"] = static_cast<double>(index) / updates;
    state.counters["allocations_per_update"] = static_cast<double>(heap) / updates;
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(state.iterations());

    dovik_log_file = -1;
    if (null_log >= 0) close(null_log);
    memory_table_close(handle);
    memory_table_destroy(table);
}
BENCHMARK(BM_update)->ArgNames({"keys_change", "log"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();

// One scrape of a full table, 300 entries of the longest name and values text, beside one
// block copy of the segment plus writing the same exposition by hand into a buffer that is
// already there (no mapping of names, no duplicate check, no measuring pass); the gzip of that
// exposition, and the status board's page. Counters give the allocations and allocated bytes
// per scrape, and the sizes.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "exposition.h"
#include "gzip.h"
#include "scrape.h"

namespace {
std::atomic<long> allocations{0};
std::atomic<long> allocated_bytes{0};

void* counted(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every allocation of the process is counted here, the library's as well as the exporter's.
void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

enum Values { numbers, text };

// Fills a table with 300 current entries: 63-byte names, 499-byte values texts, either a list
// of 250 one-digit numbers or plain words, all of it ASCII that needs no escape.
void fill(STATtable* t, Values kind) {
    std::memset(t, 0, sizeof *t);
    for (int i = 0; i < stat_max_entries; ++i) {
        STATentry& e = t->entry[i];
        std::string name = "stat_" + std::to_string(i) + "_";
        name.resize(63, 'n');
        std::string values;
        while (values.size() < 499) values += kind == numbers ? "7 " : "word ";
        values.resize(499);
        std::memcpy(e.name, name.data(), name.size());
        std::memcpy(e.values, values.data(), values.size());
        e.active = 1;
    }
    t->count = stat_max_entries;
}

// A segment of the bench's own, holding the table, removed at the end.
struct Segment {
    key_t key = 0;
    int id = -1;
    STATtable* table = nullptr;
    explicit Segment(Values kind) {
        for (key = 0x5e000000 + (getpid() & 0xffff); id < 0; ++key)
            id = shmget(key, stat_table_size, IPC_CREAT | IPC_EXCL | 0600);
        --key;
        table = static_cast<STATtable*>(shmat(id, nullptr, 0));
        fill(table, kind);
    }
    ~Segment() {
        shmdt(table);
        shmctl(id, IPC_RMID, nullptr);
    }
};

struct Out {
    char* p;
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put_int(long v) { p = std::to_chars(p, p + 24, v).ptr; }
};

void family(Out& o, std::string_view name, std::string_view help) {
    o.put("# HELP ");
    o.put(name);
    o.put(" ");
    o.put(help);
    o.put("\n# TYPE ");
    o.put(name);
    o.put(" gauge\n");
}

// The same exposition as the formatter writes for a table like fill's, by plain appends.
std::size_t by_hand(const STATtable& t, char* buf) {
    Out o{buf};
    family(o, "stat_table_present",
           "Whether a status table segment exists under the key (1) or not (0).");
    o.put("stat_table_present 1\n");
    family(o, "stat_table_capacity_entries", "Entries the status table can hold.");
    o.put("stat_table_capacity_entries 300\n");
    family(o, "stat_table_entries", "Entries of the status table handed out to names.");
    o.put("stat_table_entries ");
    o.put_int(t.count);
    o.put("\n");
    family(o, "stat_table_duplicate_entries",
           "Entries left out because their name equals an earlier entry's.");
    o.put("stat_table_duplicate_entries 0\n");
    auto name = [&](int i) {
        return std::string_view(t.entry[i].name, strnlen(t.entry[i].name, 63));
    };
    auto values = [&](int i) {
        return std::string_view(t.entry[i].values, strnlen(t.entry[i].values, 499));
    };
    family(o, "stat_up", "Whether the STAT's values text is current (1) or not (0).");
    for (int i = 0; i < t.count; ++i) {
        o.put("stat_up{name=\"");
        o.put(name(i));
        o.put(t.entry[i].active ? "\"} 1\n" : "\"} 0\n");
    }
    bool open = false;
    long left_out = 0;
    for (int i = 0; i < t.count; ++i) {
        std::string_view v = values(i);
        if (v.empty() || (v[0] < '0' || v[0] > '9')) continue;  // fill's two kinds only
        if (!open) {
            family(o, "stat_value",
                   "Each number of a values text that is a list of numbers, by its position "
                   "from 1 (at most 30 per STAT).");
            open = true;
        }
        int position = 0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (v[k] == ' ') continue;
            std::size_t end = v.find(' ', k);
            if (end == v.npos) end = v.size();
            if (++position > numbers_per_stat_max) {
                ++left_out;
            } else {
                o.put("stat_value{name=\"");
                o.put(name(i));
                o.put("\",position=\"");
                o.put_int(position);
                o.put("\"} ");
                o.put(v.substr(k, end - k));
                o.put("\n");
            }
            k = end;
        }
    }
    family(o, "stat_table_numbers_left_out",
           "Numbers of values texts left out by the bound of 30 number series per STAT.");
    o.put("stat_table_numbers_left_out ");
    o.put_int(left_out);
    o.put("\n");
    return static_cast<std::size_t>(o.p - buf);
}

void BM_Scrape(benchmark::State& state) {
    Segment seg(static_cast<Values>(state.range(0)));
    ScrapeSource src;
    src.key = seg.key;
    std::size_t len = 0;
    long allocs = allocations, bytes = allocated_bytes;
    for (auto _ : state) {
        char* buf = scrape_exposition(&src, ExpositionOptions{}, &len);
        benchmark::DoNotOptimize(buf);
        delete[] buf;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_scrape"] = static_cast<double>(allocations - allocs) / n;
    state.counters["bytes_per_scrape"] = static_cast<double>(allocated_bytes - bytes) / n;
    state.counters["exposition_bytes"] = static_cast<double>(len);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    scrape_release(&src);
}

void BM_CopyAndHandFormat(benchmark::State& state) {
    Segment seg(static_cast<Values>(state.range(0)));
    auto copy = std::make_unique<STATtable>();
    std::vector<char> out(64 << 20);
    // The hand-written text must be the formatter's, or the comparison means nothing.
    ScrapeSource src;
    src.key = seg.key;
    std::size_t len;
    char* expected = scrape_exposition(&src, ExpositionOptions{}, &len);
    std::memcpy(copy.get(), seg.table, stat_table_size);
    std::size_t hand = by_hand(*copy, out.data());
    bool same = hand == len && std::memcmp(expected, out.data(), len) == 0;
    delete[] expected;
    scrape_release(&src);
    if (!same) {
        state.SkipWithError("the hand-written exposition differs from the formatter's");
        return;
    }
    long allocs = allocations;
    for (auto _ : state) {
        std::memcpy(copy.get(), seg.table, stat_table_size);
        benchmark::DoNotOptimize(by_hand(*copy, out.data()));
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_scrape"] =
        static_cast<double>(allocations - allocs) / static_cast<double>(state.iterations());
    state.counters["exposition_bytes"] = static_cast<double>(hand);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hand));
}

// The compression of one exposition, as a scrape that asks for gzip adds it.
void BM_Gzip(benchmark::State& state) {
    Segment seg(static_cast<Values>(state.range(0)));
    ScrapeSource src;
    src.key = seg.key;
    std::size_t len, zlen = 0;
    char* plain = scrape_exposition(&src, ExpositionOptions{}, &len);
    for (auto _ : state) {
        char* z = gzip_body(plain, len, &zlen);
        benchmark::DoNotOptimize(z);
        delete[] z;
    }
    state.counters["exposition_bytes"] = static_cast<double>(len);
    state.counters["gzip_bytes"] = static_cast<double>(zlen);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    delete[] plain;
    scrape_release(&src);
}

// The status board's page of the same reading.
void BM_Board(benchmark::State& state) {
    Segment seg(static_cast<Values>(state.range(0)));
    ScrapeSource src;
    src.key = seg.key;
    const STATtable* table = scrape_table(&src);
    std::vector<char> out(format_board(table, nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(format_board(table, out.data()));
    state.counters["page_bytes"] = static_cast<double>(out.size());
    scrape_release(&src);
}

BENCHMARK(BM_Scrape)->ArgName("values_text")->Arg(numbers)->Arg(text);
BENCHMARK(BM_Gzip)->ArgName("values_text")->Arg(numbers)->Arg(text);
BENCHMARK(BM_Board)->ArgName("values_text")->Arg(numbers)->Arg(text);
BENCHMARK(BM_CopyAndHandFormat)->ArgName("values_text")->Arg(numbers)->Arg(text);

}  // namespace

BENCHMARK_MAIN();

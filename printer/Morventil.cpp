// Morventil: the table printer. Attaches the status table under the key that the server is
// given and, at a fixed rate of one tick per interval, prints a fixed header and every STAT
// whose values text is current, from a private copy of the table taken at the tick.
//
//   Morventil shmkey timeout

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "stat_table.h"

namespace {

// The header block: a title line and a fixed line, the same whatever the table holds.
constexpr std::string_view header =
    "Print STAT(s):\n"
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";
static_assert(header.size() == 15 + 69 + 1);

// The segment is writable by every local user, so a field may hold no NUL at all: a text is
// printed up to its NUL but never longer than the longest text its field can close with one.
constexpr std::size_t name_max = stat_name_size - 1;      // 63
constexpr std::size_t values_max = stat_values_size - 1;  // 499

// The longest tick: the header, 300 lines of a longest name and values, the empty line.
constexpr std::size_t tick_max =
    header.size() + stat_max_entries * (name_max + 1 + values_max + 1) + 1;
static_assert(tick_max == 169286);

STATtable* table;    // the segment, where the system attached it; read by one copy per tick
STATtable copy;      // the tick's private reading of the segment; everything printed comes from it
char out[tick_max];  // the standard output's buffer: a whole tick fits, so it leaves at the flush

// Writes the usage line to the standard output and ends the process with status -2.
[[noreturn]] void Usage(const char* prog) {
    std::printf("Usage: %s  shmkey  timeout\n", prog);
    std::exit(-2);
}

// atoi as the C library defines it, (int)strtol, without its undefined overflow.
int to_int(const char* word) {
    return static_cast<int>(std::strtol(word, nullptr, 10));
}

// Sleeps until the clock has reached due; returns at once when due has come or passed.
void wait_until(std::time_t due) {
    for (std::time_t now = std::time(nullptr); now < due; now = std::time(nullptr)) {
        std::time_t left = due - now;
        sleep(left > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                          : static_cast<unsigned>(left));
    }
}

// The due time one interval on. A negative interval moves it back for ever; it stops at the
// earliest time rather than wrap round, being behind the clock either way.
std::time_t advance(std::time_t due, int interval) {
    constexpr std::time_t earliest = std::numeric_limits<std::time_t>::min();
    if (interval < 0 && due < earliest - interval) return earliest;
    return due + interval;
}

// Writes one entry's line, "name values", each text up to its NUL and within its field.
void print_entry(const STATentry& e) {
    std::fwrite(e.name, 1, strnlen(e.name, name_max), stdout);
    std::putchar(' ');
    std::fwrite(e.values, 1, strnlen(e.values, values_max), stdout);
    std::putchar('\n');
}

// One tick: takes one consistent reading of the segment (one block copy), prints the header,
// the current entries below the count in index order and an empty line, and flushes.
// Allocates nothing.
void tick() {
    int count = stat_table_snapshot(table, &copy);
    std::fwrite(header.data(), 1, header.size(), stdout);
    for (int i = 0; i < count; ++i) {
        if (copy.entry[i].active != 0) print_entry(copy.entry[i]);
    }
    std::putchar('\n');
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any output: with a buffer of a whole tick no write happens inside a tick,
    // and the stream never allocates one of its own.
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    if (argc < 3) Usage(argc > 0 ? argv[0] : "Morventil");
    int key = to_int(argv[1]);
    int interval = to_int(argv[2]);

    table = stat_table_attach(static_cast<key_t>(key));
    if (table == nullptr) std::exit(-2);

    std::time_t due = advance(std::time(nullptr), interval);
    // Fixed rate: tick k is due at the start plus k intervals however long the ticks before
    // it took, so late ticks follow one another without sleeping until the schedule is met.
    for (;;) {
        wait_until(due);
        due = advance(due, interval);
        tick();
    }
}

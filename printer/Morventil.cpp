// Morventil: the table printer. Attaches the status table under the key that the server is
// given and, at a fixed rate of one tick per interval, prints a fixed header and every STAT
// whose values text is current, each from a private reading of its entry taken at the tick.
//
//   Morventil shmkey timeout

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "escape.h"
#include "stat_entry.h"

namespace {

// The header block: a title line and a fixed line, the same whatever the table holds.
constexpr std::string_view header =
    "Print STAT(s):\n"
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";
static_assert(header.size() == 15 + 69 + 1);

// The segment is writable by every local user, so a field may hold no NUL at all: a text is
// printed up to its NUL but never longer than the longest text its field can close with one.
constexpr std::size_t name_max = stat_name_max;
constexpr std::size_t values_max = stat_values_max;

// Names and texts are written through printer_escapes (escape.h): no byte of them can end a
// line, move the cursor, start a terminal control or reorder the line, a text without such
// bytes prints unchanged, and every current entry prints as exactly one line.

// The longest tick: the header, 300 lines of a longest name and values text escaped byte for
// byte, the empty line.
constexpr std::size_t tick_max =
    header.size() + stat_max_entries * (escape_growth_max * (name_max + values_max) + 2) + 1;
static_assert(tick_max == 675086);

STATtable* table;    // the segment, where the system attached it; read only by the snapshot
STATtable copy;      // the last reading of every entry; each line is printed from its entry's
char out[tick_max];  // the tick's output, written in one go at its end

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

// Writes out[0..len) to the standard output, waiting while a non-blocking one is full. A
// failure ends the tick's output there: the printer ticks on whatever becomes of it.
void write_out(std::size_t len) {
    for (std::size_t done = 0; done < len;) {
        ssize_t n = write(1, out + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{1, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// What the last line of an entry showed, while its copy holds the same reading: the
// lengths of its texts and whether they needed no escape, so that they are copied as they
// are, with no search for a NUL and no scan for bytes to escape.
struct Shown {
    bool plain;  // set only while the copy holds the reading the line was made from
    std::uint16_t name_len, values_len;
};
Shown shown[stat_max_entries];

// Appends one entry's line at at, "name values", each text up to its NUL and within its
// field, escaped, and notes in s whether it needed no escape; returns the end of the line.
// tick_max leaves room for the longest.
char* print_entry(char* at, const STATentry& e, Shown& s) {
    char* end = out + sizeof out;
    std::size_t name_len = strnlen(e.name, name_max), values_len = strnlen(e.values, values_max);
    std::size_t n =
        escape_bytes(at, static_cast<std::size_t>(end - at), e.name, name_len, printer_escapes);
    at += n;
    *at++ = ' ';
    std::size_t v =
        escape_bytes(at, static_cast<std::size_t>(end - at), e.values, values_len, printer_escapes);
    at += v;
    *at++ = '\n';
    // An escape is longer than what it stands for: as many bytes out as in means none was.
    s = Shown{n == name_len && v == values_len, static_cast<std::uint16_t>(name_len),
              static_cast<std::uint16_t>(values_len)};
    return at;
}

// The line of an entry whose texts need no escape, with their lengths known.
char* print_plain(char* at, const STATentry& e, const Shown& s) {
    std::memcpy(at, e.name, s.name_len);
    at += s.name_len;
    *at++ = ' ';
    std::memcpy(at, e.values, s.values_len);
    at += s.values_len;
    *at++ = '\n';
    return at;
}

// One tick: writes the header, each current entry below the count in index order and an
// empty line, in one write. `count` is read first (acquire), cut to the table; each entry
// is printed from a reading of its own, taken just before its line, so that its name and
// text are still in the cache as they are escaped. Allocates nothing.
void tick() {
    std::int32_t count = stat_load(table->count);
    count = count < 0 ? 0 : count > stat_max_entries ? stat_max_entries : count;
    std::memcpy(out, header.data(), header.size());
    char* at = out + header.size();
    for (int i = 0; i < count; ++i) {
        bool unchanged = false;
        bool current = stat_entry_snapshot(&table->entry[i], &copy.entry[i], &unchanged);
        if (!current)
            shown[i].plain = false;
        else if (unchanged && shown[i].plain)
            at = print_plain(at, copy.entry[i], shown[i]);
        else
            at = print_entry(at, copy.entry[i], shown[i]);
    }
    *at++ = '\n';
    write_out(static_cast<std::size_t>(at - out));
}

}  // namespace

int main(int argc, char** argv) {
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

// Hostile inputs for the real programs: segment images that break every rule of the table
// written under a running server and printer, and names and values texts of every length
// from 0 to 1,000 bytes with NULs, control bytes and bytes above 0x7F. Each prints one
// "stress:" summary line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "escape.h"
#include "harness.h"
#include "stress_support.h"

using namespace support;
using namespace stress;

namespace {

const std::string header(printer_tick_header);

// A new seed for every run, printed so that STRESS_SEED can replay it.
unsigned seed_for_run() {
    const char* given = std::getenv("STRESS_SEED");
    unsigned seed =
        given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("stress: seed=%u (STRESS_SEED replays it)\n", seed);
    return seed;
}

// Appends text as the printer shows it: escaped with the printer's own set (escape.h, whose
// mapping its tests pin).
void append_shown(std::string& out, std::string_view text) {
    std::string shown(escape_growth_max * text.size(), '\0');
    shown.resize(
        escape_bytes(shown.data(), shown.size(), text.data(), text.size(), printer_escapes));
    out += shown;
}

// What a printer prints for a table image that stays as it is: every entry below the count
// cut to 0..300 whose `active` is not 0, each text up to its NUL and never beyond the
// longest text its field can close (63 bytes of name, 499 of values), escaped.
std::string tick_for(const STATtable& image) {
    std::string out = header;
    int count = std::clamp(image.count, 0, stat_max_entries);
    for (int i = 0; i < count; ++i) {
        const STATentry& e = image.entry[i];
        if (e.active == 0) continue;
        append_shown(out, field_text(e.name, stat_name_size - 1));
        out.push_back(' ');
        append_shown(out, field_text(e.values, stat_values_size - 1));
        out.push_back('\n');
    }
    out.push_back('\n');
    return out;
}

// Reads a printer's output from a pipe (a Process's stdout_fd, non-blocking) and finds whole
// ticks in it, keeping only a bounded tail of what it read.
class TickReader {
   public:
    explicit TickReader(int fd) : fd_(fd) {}
    // Waits until the exact tick comes out, from its first byte to the next tick's header.
    bool wait_tick(const std::string& tick, Millis timeout) {
        const std::string wanted = "\n" + tick + std::string(printer_title_line) + "\n";
        auto deadline = Clock::now() + timeout;
        std::size_t from = 0;
        for (long reads = 0; reads < 10'000'000; ++reads) {
            if (buf_.find(wanted, from) != std::string::npos) {
                buf_.clear();
                return true;
            }
            from = buf_.size() > wanted.size() ? buf_.size() - wanted.size() : 0;
            if (buf_.size() > limit) {
                buf_.erase(0, buf_.size() - wanted.size());
                from = 0;
            }
            int left = remaining_ms(deadline);
            if (left == 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;  // the printer has ended
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }
    // Reads and drops what has arrived, so that the printer is not held on a full pipe.
    void skip() {
        char chunk[65536];
        for (int i = 0; i < 64; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || read(fd_, chunk, sizeof chunk) <= 0) break;
        }
        buf_.clear();
    }

   private:
    static constexpr std::size_t limit = 1 << 20;
    int fd_;
    std::string buf_;
};

// The ways a table image can break the rules, one per round in turn.
enum Image {
    random_bytes,     // everything random, `count` too
    count_minus_one,  // random bytes with a count below the table
    count_301,
    count_int_max,
    count_int_min,
    no_nul_anywhere,  // no NUL in any field, every `active` some value other than 0 or 1
    no_nul_counted,   // no NUL in any field, a count within the table, `active` 1
    full_of_minus_one,
    image_kinds
};
const char* const image_names[] = {"random",       "count-1", "count301",       "countINT_MAX",
                                   "countINT_MIN", "no-NUL",  "no-NUL-counted", "all-1"};

void make_image(Image kind, std::mt19937& rng, STATtable& t) {
    auto* bytes = reinterpret_cast<unsigned char*>(&t);
    std::uniform_int_distribution<int> any(0, 255), nonzero(1, 255);
    switch (kind) {
        case no_nul_anywhere:
        case no_nul_counted:
            for (std::size_t i = 0; i < stat_table_size; ++i)
                bytes[i] = static_cast<unsigned char>(nonzero(rng));
            break;
        case full_of_minus_one:
            std::memset(bytes, 0xff, stat_table_size);
            break;
        default:
            for (std::size_t i = 0; i < stat_table_size; ++i)
                bytes[i] = static_cast<unsigned char>(any(rng));
    }
    switch (kind) {
        case count_minus_one:
            t.count = -1;
            break;
        case count_301:
            t.count = 301;
            break;
        case count_int_max:
            t.count = INT_MAX;
            break;
        case count_int_min:
            t.count = INT_MIN;
            break;
        case no_nul_counted:
            t.count = std::uniform_int_distribution<int>(0, 300)(rng);
            for (auto& e : t.entry) e.active = 1;
            break;
        default:
            break;
    }
}

// The segment under key, attached for the test, with the bytes between its end and the end
// of its last page: every attachment maps whole pages, so a write by any program just past
// the segment's end lands there.
struct RawSegment {
    unsigned char* at = nullptr;
    std::size_t mapped = 0;
    explicit RawSegment(key_t key) {
        int id = shmget(key, 0, 0);
        void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            ADD_FAILURE() << "cannot attach the segment";
            return;
        }
        at = static_cast<unsigned char*>(p);
        auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped = (stat_table_size + page - 1) / page * page;
    }
    ~RawSegment() {
        if (at) shmdt(at);
    }
    STATtable& table() const { return *reinterpret_cast<STATtable*>(at); }
    std::size_t guard_size() const { return mapped - stat_table_size; }
    void set_guard() const { std::memset(at + stat_table_size, 0xa5, guard_size()); }
    bool guard_intact() const {
        return std::all_of(at + stat_table_size, at + mapped,
                           [](unsigned char b) { return b == 0xa5; });
    }
};

}  // namespace

TEST(Hostile, SegmentImagesUnderARunningServerAndPrinter) {
    std::mt19937 rng(seed_for_run());
    ShmKey key;
    key.create(stat_table_size);
    RawSegment seg(key.key());
    ASSERT_TRUE(seg.at != nullptr);
    ASSERT_GT(seg.guard_size(), 0u);
    seg.set_guard();
    uint16_t port = free_port();
    Process server = launch_brellix(key.key(), port, stress_options());
    ASSERT_TRUE(wait_ready(server));
    LogWatch log(server);
    // Interval 0: the printer ticks without pause, copying the segment as fast as it can.
    Process printer(MORVENTIL_PATH, {"Morventil", key.str(), "0"}, stdout_piped);
    TickReader ticks(printer.stdout_fd());
    ASSERT_TRUE(ticks.wait_tick(header + "\n", 10s));

    const int rounds = 120 * scale();
    auto image = std::make_unique<STATtable>();
    int tried = 0, refused = 0, registered = 0;
    for (int round = 0; round < rounds; ++round) {
        auto kind = static_cast<Image>(round % image_kinds);
        make_image(kind, rng, *image);
        std::memcpy(seg.at, image.get(), stat_table_size);
        ++tried;
        // The printer shows exactly the image's bounded view, and wrote nothing into it.
        ASSERT_TRUE(ticks.wait_tick(tick_for(*image), 20s))
            << "round " << round << " (" << image_names[kind] << "): printer alive "
            << !printer.ended();
        ASSERT_EQ(std::memcmp(seg.at, image.get(), stat_table_size), 0) << "round " << round;
        ASSERT_TRUE(seg.guard_intact()) << "round " << round;
        // The server reads the image when it registers a name: it either registers the name
        // or refuses it, and goes on.
        LogCounts before = log.snapshot();
        std::string name = "probe-" + std::to_string(round);
        Fd s(tcp_connect(port));
        ASSERT_GE(s.fd, 0) << "round " << round;
        ASSERT_TRUE(send_bytes(s, name));
        ticks.skip();
        ASSERT_TRUE(log.wait(
            [&](const LogCounts& c) {
                return c.connects + c.sorry > before.connects + before.sorry;
            },
            10s))
            << "round " << round << " (" << image_names[kind] << ")\n"
            << log.snapshot().tail;
        if (log.snapshot().sorry > before.sorry) {
            ++refused;
        } else {
            ++registered;
            send_bytes(s, "probe text");
        }
        close(s.fd);
        s.fd = -1;
        ASSERT_TRUE(log.wait([](const LogCounts& c) { return c.exits >= c.connects; }, 10s));
        // The worker clears `active` once more after its exit line; the next image must not
        // meet that store, so wait until the worker has ended.
        pid_t worker = log.name(name).last_worker;
        if (worker > 0) {
            ASSERT_TRUE(poll_until([&] { return !running(worker); }, 10s));
        }
        ticks.skip();
        ASSERT_TRUE(seg.guard_intact()) << "round " << round;
    }
    EXPECT_FALSE(printer.ended());
    // The log watch reads the server's pipes, so its end is seen in /proc.
    EXPECT_TRUE(running(server.pid()));

    // Once the table is sane again, everything works as before.
    std::memset(seg.at, 0, stat_table_size);
    Fd s(tcp_connect(port));
    ASSERT_TRUE(send_bytes(s, "afterwards"));
    ASSERT_TRUE(
        log.wait([](const LogCounts& c) { return c.by_name.count("afterwards") > 0; }, 10s));
    ASSERT_TRUE(send_bytes(s, "all well"));
    ASSERT_TRUE(ticks.wait_tick(header + "afterwards all well\n\n", 20s));
    bool guard = seg.guard_intact(), printing = !printer.ended();
    bool serving = running(server.pid());
    EXPECT_TRUE(guard);
    EXPECT_TRUE(printing);
    EXPECT_TRUE(serving);
    std::printf(
        "stress: hostile_images=%d kinds=%d probes_registered=%d probes_refused=%d "
        "printer_alive=%d server_alive=%d guard_bytes_intact=%d\n",
        tried, static_cast<int>(image_kinds), registered, refused, printing, serving, guard);
}

namespace {

// Bytes of one length in one of four mixes: no NUL; any byte; control bytes and bytes above
// 0x7F only; no NUL but one at a random place.
std::string hostile_bytes(std::size_t len, int mix, std::mt19937& rng) {
    std::string s(len, '\0');
    std::uniform_int_distribution<int> any(0, 255), nonzero(1, 255), ctl(0, 31 + 129 - 1);
    for (auto& c : s) {
        int b = mix == 1 ? any(rng) : mix == 2 ? ctl(rng) : nonzero(rng);
        if (mix == 2) b = b < 31 ? b + 1 : b - 31 + 127;  // 1..31, then 127..255
        c = static_cast<char>(b);
    }
    if (mix == 3 && len > 0) s[std::uniform_int_distribution<std::size_t>(0, len - 1)(rng)] = '\0';
    return s;
}

// A values field after the worker's reads of text in pieces of at most 499 bytes, each stored
// from the field's first byte with a NUL behind it.
std::string after_reads(std::string field, std::string_view text) {
    for (std::size_t at = 0; at < text.size(); at += 499) {
        std::string_view piece = text.substr(at, 499);
        field.replace(0, piece.size(), piece);
        field[piece.size()] = '\0';
    }
    return field;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x ", c);
        out += h;
    }
    return out;
}

std::string field_bytes(const char* field, std::size_t size) {
    return std::string(field, size);
}

bool all_zero(const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

// A connection sends one write of n bytes, n = 0 to 1,000: the first read (at most 100 bytes)
// is the name, cut at its first NUL and to 63 bytes; the rest are values texts.
TEST(Hostile, NamesOfEveryLengthAreStoredWithinTheirField) {
    std::mt19937 rng(seed_for_run());
    std::unique_ptr<Server> srv;
    std::unique_ptr<LogWatch> log;
    std::unique_ptr<Table> t;
    std::map<std::string, int> index;  // names of the present server's table
    int names = 0, refused_empty = 0, dropped = 0, servers = 0;
    // The edges by hand, then every length from 0 to 1,000 in each round.
    std::vector<std::string> cases = {
        std::string("\0", 1),
        std::string("\0behind", 7),
        std::string("ab\0cd", 5),
        std::string(62, 'e') + std::string("\0junk", 5),
        std::string(63, 'f'),
        std::string(64, 'g'),
        std::string(100, 'h'),
        std::string(101, 'i'),
        "x\nBrellix-1: *** EXIT: got SIGTERM! ***",
        "\x01\x1f\x7f\x80\xff \"\\",
    };
    for (int round = 0; round < scale(); ++round)
        for (std::size_t len = 0; len <= 1000; ++len)
            cases.push_back(hostile_bytes(len, static_cast<int>(len % 4), rng));
    for (const std::string& sent : cases) {
        const std::size_t len = sent.size();
        // A fresh server and table well before the 300 entries are used up.
        if (!srv || index.size() >= 280) {
            t.reset();
            log.reset();
            srv = std::make_unique<Server>();
            log = std::make_unique<LogWatch>(srv->proc);
            t = std::make_unique<Table>(srv->key.key());
            ASSERT_TRUE(t->ok());
            index.clear();
            ++servers;
        }
        std::string read1 = sent.substr(0, 100);
        std::string name = read1.substr(0, std::min<std::size_t>(read1.find('\0'), 63));
        LogCounts before = log->snapshot();
        int count = t->count();
        std::string ctx = "length " + std::to_string(len) + ", name " + hex(name);
        Fd s(tcp_connect(srv->port));
        ASSERT_GE(s.fd, 0);
        if (len == 0) {
            close(s.fd);
            s.fd = -1;
            ASSERT_TRUE(log->wait([&](const LogCounts& c) { return c.nread > before.nread; }, 10s));
            EXPECT_EQ(t->count(), count);
            ++dropped;
            continue;
        }
        ASSERT_TRUE(send_bytes(s, sent));
        if (name.empty()) {
            // Refused; the table is not touched.
            ASSERT_TRUE(log->wait(
                [&](const LogCounts& c) { return c.empty_name > before.empty_name; }, 10s))
                << ctx << ": no refusal of the empty name\n"
                << log->snapshot().tail;
            EXPECT_EQ(t->count(), count);
            if (count < stat_max_entries) {
                EXPECT_TRUE(all_zero(&(*t)->entry[count], stat_entry_size)) << ctx;
            }
            EXPECT_EQ(log->snapshot().connects, before.connects) << ctx;
            ++refused_empty;
            continue;
        }
        bool known = index.count(name) > 0;
        int i = known ? index[name] : count;
        std::string values_before = field_bytes((*t)->entry[i].values, stat_values_size);
        ASSERT_TRUE(
            log->wait([&](const LogCounts& c) { return c.connects > before.connects; }, 10s))
            << ctx;
        ++names;
        index[name] = i;
        EXPECT_EQ(t->count(), known ? count : count + 1) << ctx;
        const STATentry& e = (*t)->entry[i];
        EXPECT_EQ(std::string(e.name, name.size() + 1), name + '\0') << ctx;
        if (i + 1 < stat_max_entries && !known) {
            EXPECT_TRUE(all_zero(&(*t)->entry[i + 1], stat_entry_size)) << ctx;
        }
        if (len > 100) {
            std::string expected = after_reads(values_before, std::string_view(sent).substr(100));
            EXPECT_TRUE(poll_until(
                [&] {
                    return t->active(i) == 1 && field_bytes(e.values, stat_values_size) == expected;
                },
                10s))
                << ctx;
        } else {
            EXPECT_EQ(field_bytes(e.values, stat_values_size), values_before) << ctx;
            EXPECT_EQ(t->active(i), 0) << ctx;
        }
        close(s.fd);
        s.fd = -1;
        ASSERT_TRUE(log->wait([&](const LogCounts& c) { return c.exits >= c.connects; }, 10s));
        EXPECT_EQ(t->active(i), 0) << ctx;
        if (HasFailure()) return;
    }
    std::printf(
        "stress: names_tried=%zu lengths=0-1000 registered=%d empty_refused=%d "
        "no_bytes_dropped=%d servers=%d stored_exactly=1\n",
        cases.size(), names, refused_empty, dropped, servers);
}

// One reporter sends values texts of every length from 1 to 1,000 bytes (a write of none
// puts nothing on the stream): each read of at most 499 bytes is stored from the field's
// first byte with its NUL behind, nothing outside the field changes.
TEST(Hostile, ValuesOfEveryLengthAreStoredWithinTheirField) {
    std::mt19937 rng(seed_for_run());
    Server srv(free_port(), stress_options());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd s(tcp_connect(srv.port));
    ASSERT_TRUE(send_bytes(s, "values"));
    ASSERT_TRUE(log.wait([](const LogCounts& c) { return c.connects == 1; }, 10s));
    const STATentry& e = t->entry[0];
    int texts = 0;
    for (int round = 0; round < scale(); ++round) {
        for (std::size_t len = 1; len <= 1000; ++len) {
            std::string sent = hostile_bytes(len, static_cast<int>(len % 4), rng);
            std::string expected = after_reads(field_bytes(e.values, stat_values_size), sent);
            ASSERT_TRUE(send_bytes(s, sent));
            ASSERT_TRUE(poll_until(
                [&] {
                    return t.active(0) == 1 && field_bytes(e.values, stat_values_size) == expected;
                },
                10s))
                << "length " << len;
            ASSERT_EQ(std::string(e.name, 7), std::string("values\0", 7));
            ASSERT_EQ(t.count(), 1);
            ASSERT_TRUE(all_zero(&t->entry[1], stat_entry_size)) << "length " << len;
            ++texts;
        }
    }
    close(s.fd);
    s.fd = -1;
    ASSERT_TRUE(log.wait([](const LogCounts& c) { return c.exits == 1; }, 10s));
    EXPECT_EQ(t.active(0), 0);
    std::printf("stress: values_lengths=1-1000 texts=%d stored_exactly=1\n", texts);
}

// Tests of which entries the printer shows and how: one table of segments, each with the
// lines that the first tick must print for it, run on the real binary.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "printer_ticks.h"

using namespace support;
using namespace printer_test;

namespace {

// ---- which entries print ------------------------------------------------------------------

struct EntriesCase {
    const char* label;
    void (*fill)(STATtable&);
    std::string (*lines)();  // the entry lines of every tick
};

void PrintTo(const EntriesCase& c, std::ostream* os) {
    *os << c.label;
}

class PrinterEntries : public testing::TestWithParam<EntriesCase> {};

// Fills a zeroed full-size segment, starts the printer on it and compares its first tick; the
// printer must leave every byte of the segment as it was.
TEST_P(PrinterEntries, FirstTickPrintsExactlyTheseLines) {
    ShmKey key;
    key.create(stat_table_size);
    Table t(key.key());
    ASSERT_TRUE(t.ok());
    GetParam().fill(*t);
    std::vector<unsigned char> before(stat_table_size);
    std::memcpy(before.data(), &*t, stat_table_size);

    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], std::string(printer_tick_header) + GetParam().lines() + "\n");
    EXPECT_EQ(std::memcmp(before.data(), &*t, stat_table_size), 0) << "the printer wrote";
}

const EntriesCase entries_cases[] = {

    EntriesCase{"index_order_passing_over_inactive",
                [](STATtable& t) {
                    t.count = 4;
                    put(t, 0, "cpu", "12%", 1);
                    put(t, 1, "disk", "idle", 0);
                    put(t, 2, "net", "rx 5 tx 7", 1);
                    put(t, 3, "mem", "64M", 1);
                },
                [] { return std::string("cpu 12%\nnet rx 5 tx 7\nmem 64M\n"); }},
    EntriesCase{"none_at_or_above_count",
                [](STATtable& t) {
                    t.count = 2;
                    put(t, 0, "a", "1", 1);
                    put(t, 1, "b", "2", 1);
                    put(t, 2, "c", "3", 1);
                    put(t, 299, "z", "9", 1);
                },
                [] { return std::string("a 1\nb 2\n"); }},
    EntriesCase{"any_nonzero_active",
                [](STATtable& t) {
                    t.count = 3;
                    put(t, 0, "one", "1", 1);
                    put(t, 1, "seven", "7", 7);
                    put(t, 2, "minus", "-1", -1);
                },
                [] { return std::string("one 1\nseven 7\nminus -1\n"); }},
    EntriesCase{"empty_texts",
                [](STATtable& t) {
                    t.count = 2;
                    put(t, 0, "idle", "", 1);
                    put(t, 1, "", "orphan", 1);
                },
                [] { return std::string("idle \n orphan\n"); }},
    EntriesCase{"count_zero",
                [](STATtable& t) {
                    put_all(t);
                    t.count = 0;
                },
                [] { return std::string(); }},
    EntriesCase{"count_minus_one",
                [](STATtable& t) {
                    put_all(t);
                    t.count = -1;
                },
                [] { return std::string(); }},
    EntriesCase{"count_lowest",
                [](STATtable& t) {
                    put_all(t);
                    t.count = INT32_MIN;
                },
                [] { return std::string(); }},
    EntriesCase{"count_300_full_table",
                [](STATtable& t) {
                    put_all(t);
                    t.count = 300;
                },
                all_lines},
    EntriesCase{"count_301",
                [](STATtable& t) {
                    put_all(t);
                    t.count = 301;
                },
                all_lines},
    EntriesCase{"count_highest",
                [](STATtable& t) {
                    put_all(t);
                    t.count = INT32_MAX;
                },
                all_lines},
    EntriesCase{"entry_299_alone",
                [](STATtable& t) {
                    t.count = 300;
                    put(t, 299, "last", "entry", 1);
                },
                [] { return std::string("last entry\n"); }},
    EntriesCase{"longest_texts",
                [](STATtable& t) {
                    t.count = 1;
                    put(t, 0, std::string(63, 'a'), std::string(499, 'b'), 1);
                },
                [] { return std::string(63, 'a') + " " + std::string(499, 'b') + "\n"; }},
    // Without a NUL in the field, the bytes behind it (values, then active) must not show.
    EntriesCase{"name_without_nul",
                [](STATtable& t) {
                    t.count = 1;
                    put(t, 0, "", "v", 1);
                    std::memset(t.entry[0].name, 'N', stat_name_size);
                },
                [] { return std::string(63, 'N') + " v\n"; }},
    EntriesCase{"values_without_nul",
                [](STATtable& t) {
                    t.count = 2;
                    put(t, 0, "x", "", 1);
                    std::memset(t.entry[0].values, 'V', stat_values_size);
                    put(t, 1, "y", "after", 1);
                },
                [] { return "x " + std::string(499, 'V') + "\ny after\n"; }},
    // The last entry's fields end where the table ends.
    EntriesCase{"last_entry_fields_without_nul",
                [](STATtable& t) {
                    t.count = 300;
                    t.entry[299].active = 1;
                    std::memset(t.entry[299].name, 'n', stat_name_size);
                    std::memset(t.entry[299].values, 'w', stat_values_size);
                },
                [] { return std::string(63, 'n') + " " + std::string(499, 'w') + "\n"; }},
    // A shorter text stored over a longer one: what follows its NUL is not part of it.
    EntriesCase{"bytes_after_the_nul",
                [](STATtable& t) {
                    t.count = 1;
                    put(t, 0, std::string_view("cpu\0old", 7), std::string_view("new\0tail", 8), 1);
                },
                [] { return std::string("cpu new\n"); }},
    // Bytes from 0x80 on, the tab and printable ASCII (format directives too) are printed as
    // they are; every other control byte is escaped.
    EntriesCase{"texts_are_raw_bytes_but_controls",
                [](STATtable& t) {
                    t.count = 1;
                    put(t, 0, "\xff\x01%s", "%n%s %d\t\r", 1);
                },
                [] { return std::string("\xff\\x01%s %n%s %d\t\\x0D\n"); }},
    // A line end cannot start a line of the reporter's choosing, in a name or in a text.
    EntriesCase{"line_ends_cannot_forge_a_line",
                [](STATtable& t) {
                    t.count = 2;
                    put(t, 0, "x", "1\nroot-disk 99% FULL 2", 1);
                    put(t, 1, "a\nb", "c\r\nd\n", 1);
                },
                [] { return std::string("x 1\\nroot-disk 99% FULL 2\na\\nb c\\x0D\\nd\\n\n"); }},
    // Clear the screen, home the cursor, set the window title: none reaches the terminal,
    // nor 0x9B, CSI as a byte outside UTF-8.
    EntriesCase{"terminal_sequences",
                [](STATtable& t) {
                    t.count = 2;
                    put(t, 0, "term\x1b[2J",
                        "\x1b[2J\x1b[H\x1b]0;owned\x07\x9b"
                        "1m",
                        1);
                    put(t, 1, "bs", "ok\b\b\x7f\x7fno", 1);
                },
                [] {
                    return std::string(
                        "term\\x1B[2J \\x1B[2J\\x1B[H\\x1B]0;owned\\x07\\x9B"
                        "1m\nbs ok\\x08\\x08\\x7F\\x7Fno\n");
                }},
    // The C1 controls as bytes and as UTF-8 characters, and the bidirectional controls, are
    // escaped; every other character of UTF-8 prints as it is.
    EntriesCase{
        "c1_and_bidi_controls",
        [](STATtable& t) {
            t.count = 2;
            put(t, 0,
                "c1\xc2\x9b"
                "1A",
                "\xc2\x9b"
                "2K\xc2\x9d"
                "0;x \x9b"
                "1m \x9d",
                1);
            put(t, 1, "caf\xc3\xa9 \xf0\x9f\x98\x80",
                "\xe2\x80\xae"
                "cba\xe2\x80\xac \xe2\x81\xa6"
                "d\xe2\x81\xa9 \xe2\x82\xac",
                1);
        },
        [] {
            return std::string(
                "c1\\u009B1A \\u009B2K\\u009D0;x \\x9B1m \\x9D\n"
                "caf\xc3\xa9 \xf0\x9f\x98\x80 \\u202Ecba\\u202C \\u2066d\\u2069 \xe2\x82\xac\n");
        }},
    EntriesCase{"every_control_byte",
                [](STATtable& t) {
                    t.count = 1;
                    std::string all;
                    for (int b = 1; b < 0x20; ++b) all += static_cast<char>(b);
                    put(t, 0, "c", all + "\x7f", 1);
                },
                [] {
                    return std::string(
                        "c \\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\t\\n\\x0B\\x0C\\x0D\\x0E\\x0F"
                        "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1A\\x1B\\x1C\\x1D"
                        "\\x1E\\x1F\\x7F\n");
                }},
    // The longest tick there is: 300 longest names and texts, every byte escaped to four.
    EntriesCase{"longest_escaped_tick",
                [](STATtable& t) {
                    t.count = 300;
                    for (int i = 0; i < stat_max_entries; ++i)
                        put(t, i, std::string(63, '\x01'), std::string(499, '\x1b'), 1);
                },
                [] {
                    std::string name, values;
                    for (int k = 0; k < 63; ++k) name += "\\x01";
                    for (int k = 0; k < 499; ++k) values += "\\x1B";
                    std::string lines;
                    for (int i = 0; i < stat_max_entries; ++i) lines += name + " " + values + "\n";
                    return lines;
                }}};

INSTANTIATE_TEST_SUITE_P(Cases, PrinterEntries, testing::ValuesIn(entries_cases),
                         [](const testing::TestParamInfo<EntriesCase>& c) {
                             return std::string(c.param.label);
                         });

}  // namespace

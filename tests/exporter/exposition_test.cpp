// The formatter as a unit: segment images, hostile ones among them, against the exact
// exposition, each also read back by the strict reader of the format.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exposition.h"
#include "table_fill.h"
#include "text_format.h"

namespace {

// The texts are std::string so that their length is known and bytes that are not valid UTF-8 can
// be held. The active value is a plain integer because a writer may leave numbers other than 0 and
// 1 there, as the entry with 7 does.
struct Entry {
    std::string name;
    std::string values;
    int32_t active;
};

// A segment image holding entries from index 0; count is given apart, as a hostile writer may.
std::unique_ptr<STATtable> image(int32_t count, const std::vector<Entry>& entries) {
    auto t = std::make_unique<STATtable>();
    std::memset(t.get(), 0, sizeof *t);
    t->count = count;
    for (std::size_t i = 0; i < entries.size(); ++i)
        exporter_fixture::put_entry(*t, static_cast<int>(i), entries[i].name, entries[i].values,
                                    entries[i].active);
    return t;
}

// The exposition of a reading of the image (null: no table), checked by the strict reader and
// for the two passes agreeing.
std::string expose(const STATtable* segment, const ExpositionOptions& opt = {}) {
    auto copy = std::make_unique<STATtable>();
    const STATtable* table = nullptr;
    if (segment) {
        stat_table_snapshot(segment, copy.get());
        table = copy.get();
    }
    std::size_t n = format_exposition(table, opt, nullptr);
    std::string text(n, '\0');
    EXPECT_EQ(format_exposition(table, opt, text.data()), n);
    EXPECT_LE(n, exposition_max(opt));
    std::string fault = text_format::parse(text);
    EXPECT_EQ(fault, "") << text;
    return text;
}

const std::string present_0 =
    "# HELP stat_table_present Whether a status table segment exists under the key (1) or not "
    "(0).\n# TYPE stat_table_present gauge\nstat_table_present 0\n";
const std::string capacity =
    "# HELP stat_table_capacity_entries Entries the status table can hold.\n"
    "# TYPE stat_table_capacity_entries gauge\nstat_table_capacity_entries 300\n";

std::string preamble(int count, int duplicates) {
    std::string p = present_0;
    // The text for an absent table ends in "0\n", so the digit is the second character from the
    // end. Changing it to 1 gives the line for a table that exists and saves repeating the help
    // text.
    p[p.size() - 2] = '1';
    return p + capacity +
           "# HELP stat_table_entries Entries of the status table handed out to names.\n"
           "# TYPE stat_table_entries gauge\nstat_table_entries " +
           std::to_string(count) +
           "\n# HELP stat_table_duplicate_entries Entries left out because their name equals an "
           "earlier entry's.\n# TYPE stat_table_duplicate_entries gauge\n"
           "stat_table_duplicate_entries " +
           std::to_string(duplicates) + "\n";
}

const std::string up_family =
    "# HELP stat_up Whether the STAT's values text is current (1) or not (0).\n"
    "# TYPE stat_up gauge\n";
const std::string info_family =
    "# HELP stat_values_info The STAT's latest values text, in the values label (one series per "
    "text).\n# TYPE stat_values_info gauge\n";
const std::string value_family =
    "# HELP stat_value Each number of a values text that is a list of numbers, by its position "
    "from 1 (at most 30 per STAT).\n# TYPE stat_value gauge\n";
const std::string field_family =
    "# HELP stat_field_value Each key=number word of a values text that is not a list of "
    "numbers, by its key (at most 30 distinct keys per STAT).\n# TYPE stat_field_value gauge\n";
// The table's last gauge.
std::string left_out(int n) {
    return "# HELP stat_table_numbers_left_out Numbers of values texts left out by the bound of "
           "30 number series per STAT.\n# TYPE stat_table_numbers_left_out gauge\n"
           "stat_table_numbers_left_out " +
           std::to_string(n) + "\n";
}

// Only the presence gauge and the capacity are expected. The other gauges describe the contents of
// a table, and a 0 for them would look like a table that is there but empty.
TEST(Exposition, AbsentTableSaysSoAndNothingElse) {
    EXPECT_EQ(expose(nullptr), present_0 + capacity);
}

// The preamble and the last gauge are built from the counts, so expected holds only the per-STAT
// families, in the order up, info, value, field. The two members with defaults may be left off by
// cases that leave out no number and do not ask for the label.
struct Case {
    const char* what;
    int32_t count;
    std::vector<Entry> entries;
    std::string expected;  // what follows the preamble, up to the last gauge
    int exported_count;    // stat_table_entries
    int duplicates;
    int left_out = 0;           // stat_table_numbers_left_out
    bool values_label = false;  // --values-label
};

// GoogleTest finds this overload by the type of its argument. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// A case's words as a test name: letters and digits, words joined by an underscore.
std::string test_name(const char* what) {
    std::string name;
    for (const char* p = what; *p; ++p) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may have.
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

class Images : public testing::TestWithParam<Case> {};

TEST_P(Images, ExactExposition) {
    const Case& c = GetParam();
    auto t = image(c.count, c.entries);
    ExpositionOptions opt;
    opt.values_label = c.values_label;
    EXPECT_EQ(expose(t.get(), opt),
              preamble(c.exported_count, c.duplicates) + c.expected + left_out(c.left_out))
        << c.what;
}

// These are the longest texts the formatter is to read from each field. The case that uses them
// adds one more byte, X, so that the field is full without a NUL; the X must not appear in the
// output.
const std::string n63(63, 'n');
const std::string v499(499, 'v');

// A text of n numbers 1..n, and the stat_value lines of its first 30 under name x.
std::string numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + " ";
    return s;
}
std::string value_lines(int n) {
    std::string s;
    for (int i = 1; i <= n && i <= 30; ++i)
        s += "stat_value{name=\"x\",position=\"" + std::to_string(i) + "\"} " + std::to_string(i) +
             "\n";
    return s;
}
// A text of n fields k1=1 .. kn=n, and the stat_field_value lines of its first 30 under x.
std::string fields(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "k" + std::to_string(i) + "=" + std::to_string(i) + " ";
    return s;
}
std::string field_lines(int n) {
    std::string s;
    for (int i = 1; i <= n && i <= 30; ++i)
        s += "stat_field_value{name=\"x\",field=\"k" + std::to_string(i) + "\"} " +
             std::to_string(i) + "\n";
    return s;
}

// The fields of a case are its title, the raw count, the entries, the expected families, the
// exported count, the duplicates, the numbers left out and the label option. The exported count
// keeps entries that give no series: three entries with one repeated name are reported as 3
// entries and 1 duplicate, with two stat_up lines. A backslash in a name is four on the page, two
// from the mapping and each of those doubled by the format, and so eight in the source here.
INSTANTIATE_TEST_SUITE_P(
    Table, Images,
    testing::Values(
        Case{"empty table", 0, {}, "", 0, 0},
        Case{"current entry with numbers",
             1,
             {{"cpu", " 1 2.5  -3e2 ", 1}},
             up_family + "stat_up{name=\"cpu\"} 1\n" + value_family +
                 "stat_value{name=\"cpu\",position=\"1\"} 1\n"
                 "stat_value{name=\"cpu\",position=\"2\"} 2.5\n"
                 "stat_value{name=\"cpu\",position=\"3\"} -3e2\n",
             1,
             0},
        Case{"a text of other words gives no number series and no text label by default",
             2,
             {{"old", "gone 1", 0}, {"seven", "", 7}},
             up_family + "stat_up{name=\"old\"} 0\nstat_up{name=\"seven\"} 1\n",
             2,
             0},
        Case{"with values label a registered entry keeps its last text, up 0",
             2,
             {{"old", "gone 1", 0}, {"seven", "", 7}},
             up_family + "stat_up{name=\"old\"} 0\nstat_up{name=\"seven\"} 1\n" + info_family +
                 "stat_values_info{name=\"old\",values=\"gone 1\"} 1\n"
                 "stat_values_info{name=\"seven\",values=\"\"} 1\n",
             2,
             0,
             0,
             true},
        // The mapping doubles a backslash and writes a line feed as \n, a carriage return as
        // \x0D and a tab as \t; the format then escapes the backslashes and the quote.
        Case{"quotes, backslashes and control bytes are mapped, then escaped",
             1,
             {{"a\"b\\c\nd", "x\\\"y\n\nz\r\t", 1}},
             up_family + "stat_up{name=\"a\\\"b\\\\\\\\c\\\\nd\"} 1\n" + info_family +
                 "stat_values_info{name=\"a\\\"b\\\\\\\\c\\\\nd\",values=\"x\\\\\\\\\\\"y\\\\n"
                 "\\\\nz\\\\x0D\\\\t\"} 1\n",
             1,
             0,
             0,
             true},
        Case{"bytes that begin no UTF-8 sequence become \\xNN, well-formed ones stay",
             2,
             // C0 AF is overlong, ED A0 80 a surrogate, F4 90 80 80 above U+10FFFF: each of
             // their 9 bytes begins no well-formed sequence.
             {{"\xff\xfe", "ok\xc3", 1},
              {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 1}},
             up_family + "stat_up{name=\"\\\\xFF\\\\xFE\"} 1\n" +
                 "stat_up{name=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"} 1\n" + info_family +
                 "stat_values_info{name=\"\\\\xFF\\\\xFE\",values=\"ok\\\\xC3\"} 1\n"
                 "stat_values_info{name=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",values=\""
                 "\\\\xC0\\\\xAF\\\\xED\\\\xA0\\\\x80\\\\xF4\\\\x90\\\\x80\\\\x80\"} 1\n",
             2,
             0,
             0,
             true},
        Case{"names that differ only in invalid bytes stay two series",
             3,
             {{"a\x80", "3", 1}, {"a\x81", "4", 1}, {"a\\x80", "5", 0}},
             up_family +
                 "stat_up{name=\"a\\\\x80\"} 1\nstat_up{name=\"a\\\\x81\"} 1\n"
                 "stat_up{name=\"a\\\\\\\\x80\"} 0\n" +
                 value_family + "stat_value{name=\"a\\\\x80\",position=\"1\"} 3\n" +
                 "stat_value{name=\"a\\\\x81\",position=\"1\"} 4\n" +
                 "stat_value{name=\"a\\\\\\\\x80\",position=\"1\"} 5\n",
             3,
             0},
        Case{"fields without a NUL are read to 63 and 499 bytes",
             1,
             {{n63 + "X", v499 + "X", 1}},
             up_family + "stat_up{name=\"" + n63 + "\"} 1\n" + info_family +
                 "stat_values_info{name=\"" + n63 + "\",values=\"" + v499 + "\"} 1\n",
             1,
             0,
             0,
             true},
        Case{"entries at or above the count are not read, whatever active holds",
             1,
             {{"in", "1", 0}, {"out", "2", 1}},
             up_family + "stat_up{name=\"in\"} 0\n" + value_family +
                 "stat_value{name=\"in\",position=\"1\"} 1\n",
             1,
             0},
        Case{"a negative count is an empty table", -5, {{"x", "1", 1}}, "", 0, 0},
        Case{"an empty name is a label like any other",
             1,
             {{"", "3", 1}},
             up_family + "stat_up{name=\"\"} 1\n" + value_family +
                 "stat_value{name=\"\",position=\"1\"} 3\n",
             1,
             0},
        Case{"a name that repeats an earlier one is left out and counted",
             3,
             {{"dup", "1", 1}, {"dup", "2", 0}, {"other", "3", 1}},
             up_family + "stat_up{name=\"dup\"} 1\nstat_up{name=\"other\"} 1\n" + value_family +
                 "stat_value{name=\"dup\",position=\"1\"} 1\n" +
                 "stat_value{name=\"other\",position=\"1\"} 3\n",
             3,
             1},
        Case{"key=number words are fields; other words and repeated keys give none",
             1,
             {{"x", "cpu=5 load=0.25 up name=web =3 a=b=3 t=1e999 cpu=6 q\"\\=-1", 1}},
             up_family + "stat_up{name=\"x\"} 1\n" + field_family +
                 "stat_field_value{name=\"x\",field=\"cpu\"} 5\n" +
                 "stat_field_value{name=\"x\",field=\"load\"} 0.25\n" +
                 "stat_field_value{name=\"x\",field=\"q\\\"\\\\\\\\\"} -1\n",
             1,
             0,
             1},
        Case{"a list of numbers gives positions only, a mixed text fields only",
             2,
             {{"x", "1 2", 1}, {"y", "1 2 k=3", 1}},
             up_family + "stat_up{name=\"x\"} 1\nstat_up{name=\"y\"} 1\n" + value_family +
                 "stat_value{name=\"x\",position=\"1\"} 1\n"
                 "stat_value{name=\"x\",position=\"2\"} 2\n" +
                 field_family + "stat_field_value{name=\"y\",field=\"k\"} 3\n",
             2,
             0},
        Case{"30 numbers are published, the 40 beyond them counted",
             1,
             {{"x", numbers(70), 1}},
             up_family + "stat_up{name=\"x\"} 1\n" + value_family + value_lines(70),
             1,
             0,
             40},
        Case{"30 fields are published, the 5 beyond them counted",
             1,
             {{"x", fields(35), 1}},
             up_family + "stat_up{name=\"x\"} 1\n" + field_family + field_lines(35),
             1,
             0,
             5}),
    [](const testing::TestParamInfo<Case>& p) { return test_name(p.param.what); });

TEST(Exposition, CountAboveTheTableIsCutTo300) {
    std::vector<Entry> all;
    for (int i = 0; i < stat_max_entries; ++i) all.push_back({"s" + std::to_string(i), "", 1});
    auto t = image(1000, all);
    text_format::Exposition ex;
    ASSERT_EQ(text_format::parse(expose(t.get()), &ex), "");
    int up = 0;
    for (const auto& s : ex.samples) {
        if (s.name == "stat_table_entries") {
            EXPECT_EQ(s.value, "300");
        }
        if (s.name == "stat_up") ++up;
    }
    EXPECT_EQ(up, 300);
}

// The expected numbers are kept as text, since the formatter passes a number on as it was written:
// "007" and "2E+3" are not normalised.
struct NumberCase {
    const char* text;
    std::vector<std::string> numbers;  // empty: not a list of numbers
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.text));
}

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ListOfNumbers) {
    const NumberCase& c = GetParam();
    std::vector<std::string> got;
    int n = number_list_length(c.text);
    if (n > 0)
        for_each_word(c.text, [&](std::string_view w) {
            got.emplace_back(w);
            return true;
        });
    EXPECT_EQ(n, static_cast<int>(c.numbers.size())) << '"' << c.text << '"';
    EXPECT_EQ(got, c.numbers) << '"' << c.text << '"';
}

// The rejected texts mark the limits of the grammar: no leading plus, a digit on both sides of the
// point, a digit in the exponent, decimal only, and no value too large for a double, such as
// 1e999. Only spaces separate, so a tab or a line feed spoils the list. The cases are named by
// index because texts such as "" and "+1" cannot be test names.
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    testing::Values(NumberCase{"1 2 3", {"1", "2", "3"}}, NumberCase{"  7   8  ", {"7", "8"}},
                    NumberCase{"-0 007 1.25 1e-5 2E+3 4e3",
                               {"-0", "007", "1.25", "1e-5", "2E+3", "4e3"}},
                    NumberCase{"0 0 0 0 0 0 0 0 0 0 ", std::vector<std::string>(10, "0")},
                    NumberCase{"", {}}, NumberCase{"   ", {}}, NumberCase{"1 x", {}},
                    NumberCase{"empty    0 0 0", {}}, NumberCase{"+1", {}}, NumberCase{".5", {}},
                    NumberCase{"1.", {}}, NumberCase{"1e", {}}, NumberCase{"1e+", {}},
                    NumberCase{"0x10", {}}, NumberCase{"nan", {}}, NumberCase{"inf", {}},
                    NumberCase{"1e999", {}}, NumberCase{"-1e400", {}}, NumberCase{"1\t2", {}},
                    NumberCase{"1,5", {}}, NumberCase{"--1", {}}, NumberCase{"1 2\n", {}}),
    [](const testing::TestParamInfo<NumberCase>& p) { return "case" + std::to_string(p.index); });

}  // namespace

namespace {

// The label value of a text, byte by byte: the mapping of byte_text.h, then the format's escapes.
// The reference for the formatter, which passes runs of plain bytes a word at a time.
std::string reference_label(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned copy is used for the range test and the shifts; as a signed char, 0x80
        // would be negative and give a wrong index into the digits.
        auto b = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\\\n";
        else if (c == '\t')
            out += "\\\\t";
        else if (b < 0x20 || b >= 0x7f)  // the cases below hold no well-formed multi-byte sequence
            out += std::string("\\\\x") + hex[b >> 4] + hex[b & 15];
        else
            out += c;
    }
    return out;
}

// Every byte that needs care, at every place in a text longer than several words.
TEST(Exposition, SpecialBytesAnywhereInLongRuns) {
    // The list holds bytes with escapes of their own, bytes written in hexadecimal from both ends
    // of the range, and a space, which is plain and has to pass unchanged though it is the lowest
    // printable byte.
    const char specials[] = {'"', '\\', '\n', '\x80', '\xff', '\x01', '\x7f', ' '};
    for (char special : specials) {
        // With 40 places and words of 8 bytes, a special byte falls on each offset of a word in
        // five successive words, including the first and the last byte of the text.
        for (std::size_t at = 0; at < 40; ++at) {
            std::string values(40, 'a');
            values[at] = special;
            // The name is the first 30 bytes of the same text, so it ends in the middle of a word.
            // For places from 30 on the special byte lies outside it, and the name is a plain run.
            std::string name = values.substr(0, 30);
            auto t = image(1, {{name, values, 1}});
            ExpositionOptions opt;
            opt.values_label = true;
            std::string text = expose(t.get(), opt);
            std::string want = "stat_values_info{name=\"" + reference_label(name) + "\",values=\"" +
                               reference_label(values) + "\"} 1\n";
            // Searching for the whole line, from the family name to the line feed, also catches
            // bytes that are added, lost or moved next to the special one.
            EXPECT_NE(text.find(want), std::string::npos)
                << "byte " << static_cast<int>(static_cast<unsigned char>(special)) << " at " << at;
        }
    }
}

}  // namespace

namespace {

// The longest expositions: names of bytes that each take 5 in a label, texts of the most
// numbers or of 30 fields of long keys, or of bytes that each take 5; with and without the text
// label. Each is within exposition_max (expose checks it).
TEST(Exposition, BoundHoldsForTheLongestTables) {
    std::string ones, fields;
    while (ones.size() < 499) ones += "1 ";
    for (int k = 0; k < 30; ++k) fields += std::string(12, '\xff') + std::to_string(k + 10) + "=1 ";
    for (const std::string& values : {ones, fields, std::string(499, '\xff')}) {
        for (bool label : {false, true}) {
            std::vector<Entry> all;
            // Adding 1000 and dropping the first digit gives three digits with leading zeros:
            // entry 7 ends in "007". With the 60 bytes before them each name is 63 bytes long, and
            // all differ, so none is left out as a duplicate.
            for (int i = 0; i < stat_max_entries; ++i)
                all.push_back(
                    {std::string(60, '\xff') + std::to_string(1000 + i).substr(1), values, 1});
            auto t = image(stat_max_entries, all);
            ExpositionOptions opt;
            opt.values_label = label;
            std::string text = expose(t.get(), opt);
            // This lower limit shows that the tables are really long, as the bound checked in
            // expose would hold for short ones too. Each of the 60 bytes takes 5 characters in the
            // label, so a name takes 60 times 5 plus 3, or 303, and the 300 stat_up lines alone
            // exceed 300 times 300.
            EXPECT_GT(text.size(), 300u * 300);
        }
    }
}

}  // namespace

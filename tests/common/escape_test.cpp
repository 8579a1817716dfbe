// Tests of the escape routine that the printer's lines and the server's log lines share:
// what each set escapes and how, the bounded buffer it writes into, and the block scan that
// copies runs without escapes whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "escape.h"

namespace {

// The sets that the programs escape with.
constexpr const EscapeSet& printer_set = printer_escapes;
constexpr const EscapeSet& log_set = log_escapes;

// text escaped with set into a buffer of room bytes followed by guard bytes, which must stay.
std::string escaped(std::string_view text, const EscapeSet& set, std::size_t room = 4096) {
    std::vector<char> buf(room + 16, '#');
    std::size_t n = escape_bytes(buf.data(), room, text.data(), text.size(), set);
    EXPECT_LE(n, room);
    for (std::size_t i = room; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "written past the room at " << i;
    return std::string(buf.data(), n);
}

struct Case {
    const char* label;
    std::string text;
    std::string printer;  // written out in full
    std::string log;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

class Escape : public testing::TestWithParam<Case> {};

TEST_P(Escape, EachSetWritesExactlyThis) {
    EXPECT_EQ(escaped(GetParam().text, printer_set), GetParam().printer);
    EXPECT_EQ(escaped(GetParam().text, log_set), GetParam().log);
}

const Case cases[] = {
    {"plain", "cpu load 0.25 %s %n", "cpu load 0.25 %s %n", "cpu load 0.25 %s %n"},
    {"forged_line", "1\nroot-disk 99% FULL 2", "1\\nroot-disk 99% FULL 2",
     "1\\nroot-disk 99% FULL 2"},
    {"clear_screen", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H", "\\x1B[2J\\x1B[H"},
    {"title", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07", "\\x1B]0;owned\\x07"},
    {"tab", "a\tb", "a\tb", "a\\tb"},
    {"quote_backslash", "say \"hi\" \\n", "say \"hi\" \\n", "say \\\"hi\\\" \\\\n"},
    {"other_controls", std::string("\r\b\x01\x1f\x7f\0", 6), "\\x0D\\x08\\x01\\x1F\\x7F\\x00",
     "\\x0D\\x08\\x01\\x1F\\x7F\\x00"},
    {"high_bytes", "caf\xc3\xa9 \x80\x9b\xff", "caf\xc3\xa9 \x80\x9b\xff",
     "caf\xc3\xa9 \x80\x9b\xff"},
    {"empty", "", "", ""}};

INSTANTIATE_TEST_SUITE_P(Cases, Escape, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& c) {
                             return std::string(c.param.label);
                         });

// For every room, what is written is the longest run of whole pieces (a byte, or one byte's
// escape) that fits, and nothing is written past it.
TEST(EscapeBound, EveryRoomGetsTheWholePiecesThatFit) {
    const std::string text = "a\nb\x1b\\\"c\t";
    const std::vector<std::string> pieces = {"a", "\\n", "b", "\\x1B", "\\\\", "\\\"", "c", "\\t"};
    std::string whole;
    for (const auto& p : pieces) whole += p;
    for (std::size_t room = 0; room <= whole.size() + 2; ++room) {
        std::string fits;
        for (const auto& p : pieces) {
            if (fits.size() + p.size() > room) break;
            fits += p;
        }
        EXPECT_EQ(escaped(text, log_set, room), fits) << "room " << room;
    }
}

// A long text with escapes on and around the scan's block boundaries, and a tab where the
// printer's scan must look closer and keep it.
TEST(EscapeBound, LongTextsKeepEveryByteInPlace) {
    for (std::size_t at :
         {0, 1, 14, 15, 16, 17, 31, 32, 33, 63, 64, 255, 466, 467, 480, 483, 484, 497, 498}) {
        std::string text(499, 'v');
        text[at] = '\x01';
        text[(at + 200) % 499] = '\t';
        std::string want = text;
        want.replace(at, 1, "\\x01");
        EXPECT_EQ(escaped(text, printer_set), want) << "control at " << at;
        // Room for all but the last byte: the text is cut before its last byte, or before the
        // whole escape that ends it, never in the middle of one.
        std::size_t cut = at == 498 ? 4 : 1;
        EXPECT_EQ(escaped(text, printer_set, want.size() - 1), want.substr(0, want.size() - cut))
            << "control at " << at;
    }
    std::string all(499, '\x1b');
    std::string want;
    for (int i = 0; i < 499; ++i) want += "\\x1B";
    EXPECT_EQ(escaped(all, printer_set), want);
    EXPECT_EQ(escaped(all, printer_set, 1000), want.substr(0, 1000));
    EXPECT_EQ(escaped(all, printer_set, 1003), want.substr(0, 1000));
}

// A set of more printable bytes than the scan keeps aside, and one of high bytes.
TEST(EscapeBound, AnySetIsHonoured) {
    constexpr EscapeSet vowels = escape_set([](unsigned char b) {
        return b == 'a' || b == 'e' || b == 'i' || b == 'o' || b == 'u' || b == 'y';
    });
    EXPECT_EQ(escaped("the quick brown fox jumps\n", vowels),
              "th\\x65 q\\x75\\x69ck br\\x6Fwn f\\x6Fx j\\x75mps\n");
    constexpr EscapeSet controls = escape_set([](unsigned char b) { return b < 0x20; });
    EXPECT_EQ(escaped(std::string(40, '"') + "\x7f\x01\\", controls),
              std::string(40, '"') + "\x7f\\x01\\");
    constexpr EscapeSet high = escape_set([](unsigned char b) { return b >= 0xFE; });
    std::string text(40, 'z');
    text[20] = '\xff';
    text[39] = '\xfe';
    EXPECT_EQ(escaped(text, high), std::string(20, 'z') + "\\xFF" + std::string(18, 'z') + "\\xFE");
}

}  // namespace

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
    // Bytes outside valid UTF-8: the C1 controls among them escaped, the others as they are.
    {"high_bytes", "caf\xc3\xa9 \x80\x9b\xff", "caf\xc3\xa9 \\x80\\x9B\xff",
     "caf\xc3\xa9 \\x80\\x9B\xff"},
    {"raw_c1",
     "\x80 \x85 \x9b"
     "1A \x9d"
     "0;t \x9f",
     "\\x80 \\x85 \\x9B1A \\x9D0;t \\x9F", "\\x80 \\x85 \\x9B1A \\x9D0;t \\x9F"},
    // The C1 controls as UTF-8 characters: CSI that moves the cursor and erases a line, an
    // OSC that would swallow what follows.
    {"encoded_c1",
     "\xc2\x80\xc2\x85\xc2\x9b"
     "1A\xc2\x9b"
     "2K\xc2\x9d"
     "0;t\xc2\x9f",
     "\\u0080\\u0085\\u009B1A\\u009B2K\\u009D0;t\\u009F",
     "\\u0080\\u0085\\u009B1A\\u009B2K\\u009D0;t\\u009F"},
    {"bidi_controls",
     "a\xe2\x80\xaa"
     "b\xe2\x80\xab"
     "c\xe2\x80\xac"
     "d\xe2\x80\xad"
     "e\xe2\x80\xae"
     "f\xe2\x81\xa6"
     "g\xe2\x81\xa7"
     "h\xe2\x81\xa8"
     "i\xe2\x81\xa9",
     "a\\u202Ab\\u202Bc\\u202Cd\\u202De\\u202Ef\\u2066g\\u2067h\\u2068i\\u2069",
     "a\\u202Ab\\u202Bc\\u202Cd\\u202De\\u202Ef\\u2066g\\u2067h\\u2068i\\u2069"},
    // Characters of valid UTF-8 of every length are kept whole, the neighbours of the escaped
    // ranges too (U+00A0, U+2029, U+202F, U+2065, U+206A, U+200F), and the last one.
    {"multibyte_kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80"},
    {"neighbours_kept",
     "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f\xf4\x8f\xbf\xbf"},
    // A sequence cut by the end of its field: its lead byte as it is, its C1 bytes escaped.
    {"truncated_2_at_end", "x\xc2", "x\xc2", "x\xc2"},
    {"truncated_3_at_end", "x\xe2\x82", "x\xe2\\x82", "x\xe2\\x82"},
    {"truncated_bidi_at_end", "x\xe2\x80", "x\xe2\\x80", "x\xe2\\x80"},
    {"truncated_4_at_end", "x\xf0\x9f\x98", "x\xf0\\x9F\\x98", "x\xf0\\x9F\\x98"},
    {"truncated_then_text", "\xe2\x80x\xc2 \xf0\x9f\xa0", "\xe2\\x80x\xc2 \xf0\\x9F\xa0",
     "\xe2\\x80x\xc2 \xf0\\x9F\xa0"},
    {"truncated_then_c1", "\xe2\xc2\x9b\xf0\x9f\x98\xc2\x9d", "\xe2\\u009B\xf0\\x9F\\x98\\u009D",
     "\xe2\\u009B\xf0\\x9F\\x98\\u009D"},
    // Overlong forms are no characters: ESC (C0 9B) and CSI (E0 82 9B) as two and three
    // bytes, U+202E as four; DEL as C1 BF holds no C1 byte.
    {"overlong", "\xc0\x9b \xe0\x82\x9b \xf0\x82\x80\xae \xc1\xbf \xc0\x80",
     "\xc0\\x9B \xe0\\x82\\x9B \xf0\\x82\\x80\xae \xc1\xbf \xc0\\x80",
     "\xc0\\x9B \xe0\\x82\\x9B \xf0\\x82\\x80\xae \xc1\xbf \xc0\\x80"},
    // A surrogate and code points past U+10FFFF are no characters either.
    {"surrogate_and_beyond", "\xed\xa0\x80 \xf4\x90\x80\x80 \xf5\x80",
     "\xed\xa0\\x80 \xf4\\x90\\x80\\x80 \xf5\\x80", "\xed\xa0\\x80 \xf4\\x90\\x80\\x80 \xf5\\x80"},
    // The text of an escape, sent as text: the log tells it from the escape, the printer, which
    // keeps backslashes, prints it as it came.
    {"escape_as_text", "\\u202E\\x9B", "\\u202E\\x9B", "\\\\u202E\\\\x9B"},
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

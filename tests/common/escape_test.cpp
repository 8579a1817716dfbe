// Tests of the escape routine that the printer's lines and the server's log lines share:
// what each set escapes and how, the bounded buffer it writes into, and the block scan that
// copies runs without escapes whole.
#include <gtest/gtest.h>

#include <cstdio>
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
    // The line and paragraph separators and the marks of direction: left to right, right to
    // left, the Arabic letter mark.
    {"separators_and_marks",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c\xe2\x80\x8e"
     "d\xe2\x80\x8f"
     "e\xd8\x9c"
     "f",
     "a\\u2028b\\u2029c\\u200Ed\\u200Fe\\u061Cf", "a\\u2028b\\u2029c\\u200Ed\\u200Fe\\u061Cf"},
    // Characters of valid UTF-8 of every length are kept whole, the neighbours of the escaped
    // ranges too (U+00A0, U+2027, U+202F, U+2065, U+206A, U+200D, U+2010, U+061B, U+061D),
    // and the last one.
    {"multibyte_kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80 \xf0\x90\x80\x80"},
    {"neighbours_kept",
     "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"
     "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"
     "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"
     "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d\xf4\x8f\xbf\xbf"},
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

// For every room, what set writes of the text that pieces make (each a byte or character
// and what it is written as) is the longest run of whole pieces that fits, and nothing is
// written past it.
void expect_whole_pieces_for_every_room(
    const std::vector<std::pair<std::string, std::string>>& pieces, const EscapeSet& set) {
    std::string text, whole;
    for (const auto& [in, shown] : pieces) {
        text += in;
        whole += shown;
    }
    for (std::size_t room = 0; room <= whole.size() + 2; ++room) {
        std::string fits;
        for (const auto& [in, shown] : pieces) {
            if (fits.size() + shown.size() > room) break;
            fits += shown;
        }
        EXPECT_EQ(escaped(text, set, room), fits) << "room " << room;
    }
}

TEST(EscapeBound, EveryRoomGetsTheWholePiecesThatFit) {
    expect_whole_pieces_for_every_room({{"a", "a"},
                                        {"\n", "\\n"},
                                        {"b", "b"},
                                        {"\x1b", "\\x1B"},
                                        {"\\", "\\\\"},
                                        {"\"", "\\\""},
                                        {"c", "c"},
                                        {"\t", "\\t"}},
                                       log_set);
}

// A character of UTF-8 is cut no more than an escape is: a room that ends inside one ends the
// text before it.
TEST(EscapeBound, EveryRoomGetsTheWholeCharactersThatFit) {
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"a", "a"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc2\x9b", "\\u009B"},
        {"\xe2\x80\xae", "\\u202E"},
        {"\x9b", "\\x9B"},
        {"\xff", "\xff"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"z", "z"}};
    expect_whole_pieces_for_every_room(pieces, log_set);
    expect_whole_pieces_for_every_room(pieces, printer_set);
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

// Characters and controls of UTF-8 on and around the scan's block boundaries (the first
// one's lead byte at each place), with ASCII runs between them that the scan skips.
TEST(EscapeBound, LongUtf8TextsKeepEveryCharacterInPlace) {
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc2\x9b", "\\u009B"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xe2\x80\xae", "\\u202E"},
        {"\x9d", "\\x9D"},
        {"\xc3\xa9", "\xc3\xa9"}};
    for (std::size_t at :
         {0, 1, 12, 13, 14, 15, 16, 17, 30, 31, 32, 47, 48, 61, 62, 63, 64, 255, 470, 480, 483}) {
        for (std::size_t gap : {0, 1, 15, 16, 17, 40}) {
            std::string text(at, 'v'), want(at, 'v');
            for (const auto& [in, shown] : pieces) {
                text += in + std::string(gap, 'w');
                want += shown + std::string(gap, 'w');
            }
            if (text.size() > 499) continue;
            want += std::string(499 - text.size(), 'v');
            text.resize(499, 'v');
            EXPECT_EQ(escaped(text, printer_set), want) << "at " << at << " gap " << gap;
            EXPECT_EQ(escaped(text, log_set), want) << "at " << at << " gap " << gap;
        }
    }
}

// ---- every text: what a terminal decodes, and what the log reads back ----------------------

// The code points of text read as UTF-8 the strict way: a valid sequence is its character, a
// byte outside one stands for itself (as a terminal shows it, a replacement character or the
// byte's own glyph, never a control of UTF-8).
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> all;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n;) {
        std::size_t len = p[i] >= 0xF8   ? 1
                          : p[i] >= 0xF0 ? 4
                          : p[i] >= 0xE0 ? 3
                          : p[i] >= 0xC0 ? 2
                                         : 1;
        std::uint32_t cp = len == 1 ? p[i] : p[i] & (0xFFu >> (len + 1));
        bool valid = len > 1 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i + k] & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (len == 1 || !valid) {
            all.push_back(p[i]);  // alone; a high byte here is no character
            ++i;
        } else {
            all.push_back(cp | 0x80000000u);  // marked as a decoded character
            i += len;
        }
    }
    return all;
}

// Whether what a terminal decodes from out holds a control: a C0 control but the tab (for the
// log not even that), DEL, or as a character of UTF-8 a C1 or bidirectional control or a line
// or paragraph separator; and a C1 control as a byte outside UTF-8, which a terminal of 8-bit
// controls would obey.
std::string first_control(std::string_view out, bool tab_allowed) {
    for (std::uint32_t c : code_points(out)) {
        bool character = c & 0x80000000u;
        std::uint32_t cp = c & 0x7FFFFFFFu;
        bool control = (!character && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) &&
                        !(tab_allowed && cp == '\t')) ||
                       (character && ((cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
                                      cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                                      (cp >= 0x2066 && cp <= 0x2069)));
        if (control) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s U+%04X", character ? "character" : "byte", cp);
            return buf;
        }
    }
    return "";
}

// The bytes that a log line's escaped text stands for; "(bad escape at N)" when it cannot be
// read back, which would make two texts alike.
std::string read_back(std::string_view out) {
    auto hex = [&](std::size_t at, std::size_t digits, std::uint32_t* v) {
        if (at + digits > out.size()) return false;
        *v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            char c = out[at + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    };
    std::string text;
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] != '\\') {
            text += out[i++];
            continue;
        }
        std::uint32_t v = 0;
        char kind = i + 1 < out.size() ? out[i + 1] : '\0';
        if (kind == 'n' || kind == 't' || kind == '\\' || kind == '"') {
            text += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind;
            i += 2;
        } else if (kind == 'x' && hex(i + 2, 2, &v)) {
            text += static_cast<char>(v);
            i += 4;
        } else if (kind == 'u' && hex(i + 2, 4, &v) && v >= 0x80) {
            if (v < 0x800) {
                text += static_cast<char>(0xC0 | v >> 6);
            } else {
                text += static_cast<char>(0xE0 | v >> 12);
                text += static_cast<char>(0x80 | (v >> 6 & 0x3F));
            }
            text += static_cast<char>(0x80 | (v & 0x3F));
            i += 6;
        } else {
            return "(bad escape at " + std::to_string(i) + ")";
        }
    }
    return text;
}

// What every text must come to: with either set no control reaches a terminal and no line
// ends; the log's text reads back to the very bytes of the text.
void expect_safe_and_readable(const std::string& text) {
    std::string printer = escaped(text, printer_set), log = escaped(text, log_set);
    EXPECT_EQ(first_control(printer, true), "") << testing::PrintToString(text);
    EXPECT_EQ(first_control(log, false), "") << testing::PrintToString(text);
    EXPECT_EQ(read_back(log), text) << testing::PrintToString(text);
}

// Every text of one and two bytes, and of three bytes led by a byte that starts, or looks like
// it starts, a longer sequence.
TEST(EscapeEveryText, ShortTextsReachNoTerminalAsControlsAndReadBack) {
    for (int a = 0; a < 256; ++a) {
        expect_safe_and_readable(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            expect_safe_and_readable(two);
            if (testing::Test::HasFailure()) return;
        }
    }
    for (int lead : {0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5}) {
        for (int b = 0x80; b < 0xC0; ++b) {
            for (int c = 0; c < 256; ++c) {
                expect_safe_and_readable(
                    {static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
            }
            if (testing::Test::HasFailure()) return;
        }
    }
}

// Random texts of bytes chosen among those that make and break sequences, up to 140 bytes
// so that they span the scan's blocks.
TEST(EscapeEveryText, RandomTextsReachNoTerminalAsControlsAndReadBack) {
    const unsigned char alphabet[] = {0x00, 0x09, 0x0A, 0x1B, '\\', '"',  'a',  'u',  'x',  '0',
                                      0x7F, 0x80, 0x81, 0x9B, 0x9D, 0x9F, 0xA0, 0xA6, 0xAE, 0xBF,
                                      0xC0, 0xC2, 0xC3, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF};
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 100000 && !testing::Test::HasFailure(); ++round) {
        std::string text(next() % 141, 'v');
        for (char& c : text)
            if (next() % 3 != 0) c = static_cast<char>(alphabet[next() % sizeof alphabet]);
        expect_safe_and_readable(text);
    }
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

// Escaping of untrusted bytes for line-oriented output: the server's log lines and the
// printer's entry lines. The caller chooses which bytes are escaped; every escaped byte is
// written as \n (line feed), \t (tab), \\ (backslash), \" (double quote), else \xNN with two
// upper-case hex digits. A set that reads its high bytes as UTF-8 also writes the control
// characters of valid UTF-8 (C1, the line and paragraph separators, bidirectional) as \uNNNN
// with four upper-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

// How a set takes the bytes from 0x80 on. as_bytes: each alone, escaped when the set holds
// it. as_utf8: a valid UTF-8 sequence (shortest form, no surrogate, at most U+10FFFF) is one
// character, escaped as \uNNNN when it is a C1 control (U+0080-U+009F), a line or paragraph
// separator (U+2028, U+2029) or a bidirectional control (U+202A-U+202E, U+2066-U+2069, the
// marks U+200E, U+200F, U+061C) and kept whole otherwise; a byte outside any valid
// sequence is taken alone, escaped when the set holds it.
enum class HighBytes { as_bytes, as_utf8 };

// The set of byte values to escape, one bit each, and what makes its scan fast: the escaped
// bytes from 0x20 up that the scan compares (only those below 0x80 for a set of
// HighBytes::as_utf8, whose scan stops at every byte from 0x80 on anyway), when there are at
// most four of them. Build it with escape_set.
struct EscapeSet {
    std::uint64_t bits[4];   // bit b & 63 of bits[b >> 6]: byte b is escaped
    unsigned char above[4];  // the escaped bytes that the scan compares, when at most four
    int above_count;         // how many there are
    bool many_above;         // more than four: every byte is looked at alone
    bool utf8;               // the high bytes are read as UTF-8 (HighBytes::as_utf8)

    constexpr bool has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

// The set of the bytes b for which escaped(b) holds, its high bytes taken as high says.
template <class Pred>
constexpr EscapeSet escape_set(Pred escaped, HighBytes high = HighBytes::as_bytes) {
    EscapeSet set{};
    set.utf8 = high == HighBytes::as_utf8;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        if (!escaped(static_cast<unsigned char>(b))) continue;
        set.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        if (b < 0x20 || (set.utf8 && b >= 0x80)) continue;
        if (n < 4)
            set.above[n++] = static_cast<unsigned char>(b);
        else
            set.many_above = true;
    }
    set.above_count = n;
    return set;
}

// The C1 controls as bytes: a terminal that takes 8-bit controls reads 0x9B as CSI and 0x9D
// as OSC, so a byte of them that is not part of a valid UTF-8 sequence is escaped.
constexpr bool is_c1_byte(unsigned char b) {
    return b >= 0x80 && b <= 0x9F;
}

// The printer's entry lines: no byte of a name or text may end a line, move the cursor or
// start a terminal control. The C0 controls other than the tab, DEL and the C1 controls in
// both forms are escaped, and so are the bidirectional controls, which would reorder what
// a person reads; the tab, printable ASCII and every other character of valid UTF-8 are
// printed as they are, as are bytes from 0xA0 on outside valid UTF-8. The backslash is not
// escaped, so a text without controls prints exactly as it was sent.
inline constexpr EscapeSet printer_escapes = escape_set(
    [](unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F || is_c1_byte(b); },
    HighBytes::as_utf8);

// The server's connect and exit lines: as the printer's, and the tab, the backslash and the
// double quote too, so that a name cannot forge or break a line and every line reads back to
// the very bytes of its name.
inline constexpr EscapeSet log_escapes = escape_set(
    [](unsigned char b) { return b < 0x20 || b == 0x7F || b == '\\' || b == '"' || is_c1_byte(b); },
    HighBytes::as_utf8);

// The most bytes that one input byte can become: \xNN (a \uNNNN stands for two or three).
inline constexpr std::size_t escape_growth_max = 4;

// Writes text[0..len) to out[0..room): each piece that set escapes as its escape, every other
// byte as it is. Stops before the first piece (a byte, or a UTF-8 sequence when the set reads
// high bytes as UTF-8) whose escape, or which itself, no longer fits whole, so it never
// writes past out + room nor half an escape or half a character. Returns the number of bytes
// written; an escape is always longer than what it stands for, so the result equals len only
// when nothing was escaped. Async-signal-safe: it allocates nothing, takes no lock and calls
// nothing but memcpy.
std::size_t escape_bytes(char* out, std::size_t room, const char* text, std::size_t len,
                         const EscapeSet& set);

// Escaping of untrusted bytes for line-oriented output: the server's log lines and the
// printer's entry lines. The caller chooses which bytes are escaped; every escaped byte is
// written as \n (line feed), \t (tab), \\ (backslash), \" (double quote), else \xNN with two
// upper-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

// The set of byte values to escape, one bit each, and what makes its scan fast: the escaped
// bytes from 0x20 up, when there are at most four of them. Build it with escape_set.
struct EscapeSet {
    std::uint64_t bits[4];   // bit b & 63 of bits[b >> 6]: byte b is escaped
    unsigned char above[4];  // the escaped bytes from 0x20 up, when there are at most four
    int above_count;         // how many there are
    bool many_above;         // more than four: every byte is looked at alone

    constexpr bool has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

// The set of the bytes b for which escaped(b) holds.
template <class Pred>
constexpr EscapeSet escape_set(Pred escaped) {
    EscapeSet set{};
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        if (!escaped(static_cast<unsigned char>(b))) continue;
        set.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        if (b < 0x20) continue;
        if (n < 4)
            set.above[n++] = static_cast<unsigned char>(b);
        else
            set.many_above = true;
    }
    set.above_count = n;
    return set;
}

// The printer's entry lines: no byte of a name or text may end a line, move the cursor or
// start a terminal control. The C0 controls other than the tab, and DEL, are escaped; the
// tab, printable ASCII and bytes from 0x80 on are printed as they are, and so is the
// backslash, so a text without controls prints exactly as it was sent.
inline constexpr EscapeSet printer_escapes =
    escape_set([](unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; });

// The server's connect and exit lines: as the printer's, and the tab, the backslash and the
// double quote too, so that a name cannot forge or break a line and every line reads back to
// the very bytes of its name.
inline constexpr EscapeSet log_escapes =
    escape_set([](unsigned char b) { return b < 0x20 || b == 0x7F || b == '\\' || b == '"'; });

// Writes text[0..len) to out[0..room): each byte of set as its escape, every other byte as it
// is. Stops before the first byte whose escape, or which itself, no longer fits whole, so it
// never writes past out + room nor half an escape. Returns the number of bytes written.
// Async-signal-safe: it allocates nothing, takes no lock and calls nothing but memcpy.
std::size_t escape_bytes(char* out, std::size_t room, const char* text, std::size_t len,
                         const EscapeSet& set);

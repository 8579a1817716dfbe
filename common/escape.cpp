#include "escape.h"

#include <bit>
#include <cstring>

#include "utf8.h"

namespace {

// 16 bytes as one vector register (a GCC and Clang extension): each comparison below is one
// instruction over all 16 lanes, where a byte loop takes several per byte.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char SignedBytes16 __attribute__((vector_size(16)));

// The scan for bytes that may need an escape: those below 0x20, the N escaped bytes from
// 0x20 up, and with Utf8 every byte from 0x80 on (a tab of a set without it, or a high byte
// of a character that is kept, is a false alarm, looked at piece by piece).
template <int N, bool Utf8>
struct Scan {
    Bytes16 a0, a1, a2, a3;  // the bytes from 0x20 up, each in every lane

    explicit Scan(const EscapeSet& set)
        : a0(Bytes16{} + set.above[0]),
          a1(Bytes16{} + set.above[1]),
          a2(Bytes16{} + set.above[2]),
          a3(Bytes16{} + set.above[3]) {}

    // The lanes of v that may need an escape, all ones; the others 0.
    Bytes16 hits(Bytes16 v) const {
        // Read as signed, the bytes from 0x80 on are below 0x20 too: one comparison for both.
        Bytes16 hit;
        if constexpr (Utf8)
            hit = reinterpret_cast<Bytes16>(reinterpret_cast<SignedBytes16>(v) < 0x20);
        else
            hit = reinterpret_cast<Bytes16>(v < 0x20);
        if constexpr (N > 0) hit |= reinterpret_cast<Bytes16>(v == a0);
        if constexpr (N > 1) hit |= reinterpret_cast<Bytes16>(v == a1);
        if constexpr (N > 2) hit |= reinterpret_cast<Bytes16>(v == a2);
        if constexpr (N > 3) hit |= reinterpret_cast<Bytes16>(v == a3);
        return hit;
    }
    static bool any(Bytes16 hit) {
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        return (half[0] | half[1]) != 0;
    }
    // Whether p[0..16) may hold a byte of the set.
    bool may_escape_16(const unsigned char* p) const {
        Bytes16 v;
        std::memcpy(&v, p, 16);
        return any(hits(v));
    }
    // The first lane of p[0..16) that may hold a byte of the set; 16 when none does.
    std::size_t first_hit_16(const unsigned char* p) const {
        Bytes16 v;
        std::memcpy(&v, p, 16);
        Bytes16 hit = hits(v);
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        // A lane is all ones or 0: the first set byte of a half, in memory order, tells it.
        for (std::size_t k = 0; k < 2; ++k) {
            if (half[k] == 0) continue;
            int bit = std::endian::native == std::endian::little ? std::countr_zero(half[k])
                                                                 : std::countl_zero(half[k]);
            return 8 * k + static_cast<std::size_t>(bit) / 8;
        }
        return 16;
    }
    // Whether p[0..64) may hold a byte of the set.
    bool may_escape_64(const unsigned char* p) const {
        Bytes16 v0, v1, v2, v3;
        std::memcpy(&v0, p, 16);
        std::memcpy(&v1, p + 16, 16);
        std::memcpy(&v2, p + 32, 16);
        std::memcpy(&v3, p + 48, 16);
        return any(hits(v0) | hits(v1) | hits(v2) | hits(v3));
    }
};

// What is escaped or kept as one: a byte, or with Utf8 a character of valid UTF-8.
struct Piece {
    std::size_t len;  // 1, or 2 to 4 for a character
    bool escaped;
    std::uint32_t cp;  // the byte, or the character's code point
};

// The piece that starts at p[0..n), n > 0.
template <bool Utf8>
Piece piece_at(const unsigned char* p, std::size_t n, const EscapeSet& set) {
    if constexpr (Utf8) {
        std::uint32_t cp;
        if (p[0] >= 0x80)
            if (std::size_t len = utf8_sequence(p, n, &cp))
                return Piece{len, utf8_escaped_character(cp), cp};
    }
    return Piece{1, set.has(p[0]), p[0]};
}

// The escape of an escaped piece into form; returns its length, 2, 4 or 6.
std::size_t escape_of(const Piece& piece, char form[6]) {
    static constexpr char hex[] = "0123456789ABCDEF";
    form[0] = '\\';
    if (piece.len > 1) {
        form[1] = 'u';
        for (int k = 0; k < 4; ++k) form[2 + k] = hex[(piece.cp >> (12 - 4 * k)) & 15];
        return 6;
    }
    switch (piece.cp) {
        case '\n':
            form[1] = 'n';
            return 2;
        case '\t':
            form[1] = 't';
            return 2;
        case '\\':
        case '"':
            form[1] = static_cast<char>(piece.cp);
            return 2;
        default:
            form[1] = 'x';
            form[2] = hex[piece.cp >> 4];
            form[3] = hex[piece.cp & 15];
            return 4;
    }
}

// The length of the run of pieces at the start of p[0..n) that need no escape: the index of
// the first escaped piece, or n. N is the number of escaped bytes from 0x20 up that the scan
// compares, or -1 for more than four (then every piece is looked at alone). The scan skips
// 64 bytes, then 16, that hold no byte it looks for; in a block that holds one it goes
// straight to that byte, which starts a piece: every byte before it is one the set keeps
// and no part of a character (with Utf8 it is printable ASCII).
template <int N, bool Utf8>
std::size_t clean_run(const unsigned char* p, std::size_t n, const EscapeSet& set) {
    std::size_t i = 0;
    if constexpr (N >= 0) {
        const Scan<N, Utf8> scan(set);
        for (;;) {
            while (n - i >= 64 && !scan.may_escape_64(p + i)) i += 64;
            while (n - i >= 16 && !scan.may_escape_16(p + i)) i += 16;
            if (n - i < 16) {
                // The last 16 bytes hold the tail: when they need no escape, nor does it.
                if (i == n || (n >= 16 && !scan.may_escape_16(p + n - 16))) return n;
                break;
            }
            std::size_t lane = scan.first_hit_16(p + i);
            i += lane;
            if (lane == 16) continue;
            Piece piece = piece_at<Utf8>(p + i, n - i, set);
            if (piece.escaped) return i;
            i += piece.len;
        }
    }
    while (i < n) {
        Piece piece = piece_at<Utf8>(p + i, n - i, set);
        if (piece.escaped) return i;
        i += piece.len;
    }
    return n;
}

// The bytes of the whole pieces at the start of p[0..n) that fit in limit bytes.
template <bool Utf8>
std::size_t whole_pieces(const unsigned char* p, std::size_t n, std::size_t limit,
                         const EscapeSet& set) {
    if constexpr (!Utf8) return limit;  // every piece is a byte
    std::size_t i = 0;
    for (;;) {
        std::size_t next = i + piece_at<Utf8>(p + i, n - i, set).len;
        if (next > limit) return i;
        i = next;
    }
}

template <int N, bool Utf8>
std::size_t escape_with(char* out, std::size_t room, const unsigned char* in, std::size_t len,
                        const EscapeSet& set) {
    std::size_t w = 0, i = 0;
    while (i < len) {
        // A run without escapes in one copy, as far as the room goes, never half a character.
        std::size_t run = clean_run<N, Utf8>(in + i, len - i, set);
        std::size_t fit = run;
        if (run > room - w) fit = whole_pieces<Utf8>(in + i, len - i, room - w, set);
        std::memcpy(out + w, in + i, fit);
        w += fit;
        i += fit;
        if (fit < run || i == len) return w;
        // Then the piece that ends it, escaped whole or not at all.
        Piece piece = piece_at<Utf8>(in + i, len - i, set);
        char form[6];
        std::size_t n = escape_of(piece, form);
        if (room - w < n) return w;
        std::memcpy(out + w, form, n);
        w += n;
        i += piece.len;
    }
    return w;
}

template <bool Utf8>
std::size_t escape_as(char* out, std::size_t room, const unsigned char* in, std::size_t len,
                      const EscapeSet& set) {
    if (set.many_above) return escape_with<-1, Utf8>(out, room, in, len, set);
    switch (set.above_count) {
        case 0:
            return escape_with<0, Utf8>(out, room, in, len, set);
        case 1:
            return escape_with<1, Utf8>(out, room, in, len, set);
        case 2:
            return escape_with<2, Utf8>(out, room, in, len, set);
        case 3:
            return escape_with<3, Utf8>(out, room, in, len, set);
        default:
            return escape_with<4, Utf8>(out, room, in, len, set);
    }
}

}  // namespace

std::size_t escape_bytes(char* out, std::size_t room, const char* text, std::size_t len,
                         const EscapeSet& set) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    return set.utf8 ? escape_as<true>(out, room, in, len, set)
                    : escape_as<false>(out, room, in, len, set);
}

#include "escape.h"

#include <cstring>

namespace {

// 16 bytes as one vector register (a GCC and Clang extension): each comparison below is one
// instruction over all 16 lanes, where a byte loop takes several per byte.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// The scan for bytes that may need an escape: those below 0x20 and the N escaped bytes from
// 0x20 up (a tab of a set without it is a false alarm, looked at byte by byte).
template <int N>
struct Scan {
    Bytes16 a0, a1, a2, a3;  // the bytes from 0x20 up, each in every lane

    explicit Scan(const EscapeSet& set)
        : a0(Bytes16{} + set.above[0]),
          a1(Bytes16{} + set.above[1]),
          a2(Bytes16{} + set.above[2]),
          a3(Bytes16{} + set.above[3]) {}

    // The lanes of v that may need an escape, all ones; the others 0.
    Bytes16 hits(Bytes16 v) const {
        Bytes16 hit = reinterpret_cast<Bytes16>(v < 0x20);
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
    // Whether p[0..16), or p[0..64), may hold a byte of the set.
    bool may_escape_16(const unsigned char* p) const {
        Bytes16 v;
        std::memcpy(&v, p, 16);
        return any(hits(v));
    }
    bool may_escape_64(const unsigned char* p) const {
        Bytes16 v0, v1, v2, v3;
        std::memcpy(&v0, p, 16);
        std::memcpy(&v1, p + 16, 16);
        std::memcpy(&v2, p + 32, 16);
        std::memcpy(&v3, p + 48, 16);
        return any(hits(v0) | hits(v1) | hits(v2) | hits(v3));
    }
};

// The escape of byte b into form; returns its length, 2 or 4.
std::size_t escape_of(unsigned char b, char form[4]) {
    static constexpr char hex[] = "0123456789ABCDEF";
    form[0] = '\\';
    switch (b) {
        case '\n':
            form[1] = 'n';
            return 2;
        case '\t':
            form[1] = 't';
            return 2;
        case '\\':
        case '"':
            form[1] = static_cast<char>(b);
            return 2;
        default:
            form[1] = 'x';
            form[2] = hex[b >> 4];
            form[3] = hex[b & 15];
            return 4;
    }
}

// The length of the run of bytes at the start of p[0..n) that need no escape: the index of
// the first byte of set, or n. N is the number of escaped bytes from 0x20 up that the scan
// compares, or -1 for more than four (then every byte is looked at alone).
template <int N>
std::size_t clean_run(const unsigned char* p, std::size_t n, const EscapeSet& set) {
    std::size_t i = 0;
    if constexpr (N >= 0) {
        const Scan<N> scan(set);
        for (;;) {
            while (n - i >= 64 && !scan.may_escape_64(p + i)) i += 64;
            while (n - i >= 16 && !scan.may_escape_16(p + i)) i += 16;
            if (n - i < 16) {
                // The last 16 bytes hold the tail: when they need no escape, nor does it.
                if (i == n || (n >= 16 && !scan.may_escape_16(p + n - 16))) return n;
                break;
            }
            // This block may hold one: byte by byte through it, then on with the scan.
            for (std::size_t end = i + 16; i < end; ++i)
                if (set.has(p[i])) return i;
        }
    }
    for (; i < n; ++i)
        if (set.has(p[i])) return i;
    return n;
}

template <int N>
std::size_t escape_with(char* out, std::size_t room, const unsigned char* in, std::size_t len,
                        const EscapeSet& set) {
    std::size_t w = 0, i = 0;
    while (i < len) {
        // A run without escapes in one copy, as far as the room goes.
        std::size_t run = clean_run<N>(in + i, len - i, set);
        std::size_t fit = run < room - w ? run : room - w;
        std::memcpy(out + w, in + i, fit);
        w += fit;
        i += fit;
        if (fit < run || i == len) return w;
        // Then the byte that ends it, escaped whole or not at all.
        char form[4];
        std::size_t n = escape_of(in[i], form);
        if (room - w < n) return w;
        std::memcpy(out + w, form, n);
        w += n;
        ++i;
    }
    return w;
}

}  // namespace

std::size_t escape_bytes(char* out, std::size_t room, const char* text, std::size_t len,
                         const EscapeSet& set) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    if (set.many_above) return escape_with<-1>(out, room, in, len, set);
    switch (set.above_count) {
        case 0:
            return escape_with<0>(out, room, in, len, set);
        case 1:
            return escape_with<1>(out, room, in, len, set);
        case 2:
            return escape_with<2>(out, room, in, len, set);
        case 3:
            return escape_with<3>(out, room, in, len, set);
        default:
            return escape_with<4>(out, room, in, len, set);
    }
}

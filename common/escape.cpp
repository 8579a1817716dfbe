#include "escape.h"

#include <cstring>

namespace {

constexpr std::size_t block = 16;

// Whether p[0..16) may hold a byte of set: one below 0x20 or one of set.above (a tab of a set
// without it is a false alarm, looked at byte by byte). Branch-free over the block, so that
// the compiler turns it into a few vector compares.
bool may_escape(const unsigned char* p, const EscapeSet& set) {
    const unsigned char a0 = set.above[0], a1 = set.above[1], a2 = set.above[2], a3 = set.above[3];
    unsigned any = 0;
    for (std::size_t k = 0; k < block; ++k) {
        unsigned char b = p[k];
        any |= static_cast<unsigned>(b < 0x20) | (b == a0) | (b == a1) | (b == a2) | (b == a3);
    }
    return any != 0;
}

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

}  // namespace

std::size_t escape_bytes(char* out, std::size_t room, const char* text, std::size_t len,
                         const EscapeSet& set) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t w = 0, i = 0;
    while (i < len) {
        // Runs of blocks that need no escape are copied whole.
        if (!set.many_above) {
            while (len - i >= block && room - w >= block && !may_escape(in + i, set)) {
                std::memcpy(out + w, in + i, block);
                w += block;
                i += block;
            }
        }
        // Then up to one block byte by byte: the one that may need escapes, or the tail.
        for (std::size_t end = i + block < len ? i + block : len; i < end; ++i) {
            unsigned char b = in[i];
            if (!set.has(b)) {
                if (w == room) return w;
                out[w++] = static_cast<char>(b);
                continue;
            }
            char form[4];
            std::size_t n = escape_of(b, form);
            if (room - w < n) return w;
            std::memcpy(out + w, form, n);
            w += n;
        }
    }
    return w;
}

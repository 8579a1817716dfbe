#include "utf8.h"

std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::uint32_t* cp) {
    const unsigned char lead = p[0];
    std::size_t len;
    unsigned char low = 0x80, high = 0xBF;  // where the second byte may lie
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) low = 0xA0;   // below: an overlong form
        if (lead == 0xED) high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) low = 0x90;   // below: an overlong form
        if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high) return 0;
    std::uint32_t c = lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[k] & 0x3Fu);
    }
    *cp = c;
    return len;
}

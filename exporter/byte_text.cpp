#include "byte_text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char hex[] = "0123456789ABCDEF";

// Whether the 8 bytes at p are all printable ASCII other than the backslash, bytes that the
// mapping keeps as they are; the test runs on a whole word at once.
bool plain_word(const unsigned char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    bool high = (w & highs) != 0;
    bool control = ((w - ones * 0x20) & ~w & highs) != 0;  // a byte below 0x20
    return !high && !control && !has_zero(w ^ (ones * '\\')) && !has_zero(w ^ (ones * 0x7F));
}

// The code point of the well-formed sequence of len bytes at s when it is one shown as
// \uXXXX: a C1 control (U+0080..U+009F) or a bidirectional embedding, override or isolate
// (U+202A..U+202E, U+2066..U+2069), which would reorder or hide the text around it; else 0.
unsigned escaped_code_point(const unsigned char* s, std::size_t len) {
    if (len == 2 && s[0] == 0xC2 && s[1] <= 0x9F) return s[1];
    if (len != 3 || s[0] != 0xE2) return 0;
    unsigned cp = 0x2000u | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ? cp : 0;
}

}  // namespace

std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    unsigned char b = s[0];
    if (b < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return len;
}

void put_mapped(Sink& sink, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes that go out as they are
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b >= 0x20 && b < 0x7F && b != '\\') {  // the common case: plain ASCII
            ++i;
            while (i + 8 <= n && plain_word(s + i)) i += 8;
            continue;
        }
        std::size_t len = b >= 0x80 ? utf8_sequence(s + i, n - i) : 0;
        unsigned cp = len > 0 ? escaped_code_point(s + i, len) : 0;
        if (len > 0 && cp == 0) {  // a well-formed sequence stays
            i += len;
            continue;
        }
        if (i > run) sink.put(text.substr(run, i - run));
        if (cp != 0) {
            char esc[6] = {
                '\\', 'u', hex[cp >> 12], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15], hex[cp & 15]};
            sink.put(std::string_view(esc, 6));
            run = i += len;
            continue;
        }
        if (b == '\\') {
            sink.put("\\\\");
        } else if (b == '\n') {
            sink.put("\\n");
        } else if (b == '\t') {
            sink.put("\\t");
        } else {
            char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
            sink.put(std::string_view(esc, 4));
        }
        run = ++i;
    }
    if (n > run) sink.put(text.substr(run, n - run));
}

#include "byte_text.h"

#include <cstdint>
#include <cstring>

#include "utf8.h"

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

}  // namespace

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
        std::uint32_t code = 0;
        std::size_t len = b >= 0x80 ? utf8_sequence(s + i, n - i, &code) : 0;
        std::uint32_t cp = len > 0 && utf8_escaped_character(code) ? code : 0;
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

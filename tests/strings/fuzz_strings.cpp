// Differential fuzz target: every string primitive against an oracle made of C library
// routines or a small model of its contract. Each argument lives in a heap block of exactly
// the bytes the routine may touch, so AddressSanitizer reports any read or write beyond.
//
// Input: n, fill low byte, fill high byte, shift, then strings separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "strprim.h"

namespace {

constexpr char unwritten = '\xA5';  // what a destination holds before the call

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

// A heap block of exactly bytes.size() bytes holding bytes.
struct Block {
    explicit Block(std::string_view bytes) : size(bytes.size()), data(new char[size]) {
        std::memcpy(data.get(), bytes.data(), size);
    }
    Block(std::size_t n, char byte) : Block(std::string(n, byte)) {}
    std::string_view view() const { return {data.get(), size}; }
    char* get() const { return data.get(); }

    std::size_t size;
    std::unique_ptr<char[]> data;
};

std::string with_nul(std::string_view s) {
    return std::string(s) + '\0';
}

void check_strmov(std::string_view s) {
    Block src(with_nul(s));
    Block dst(s.size() + 1, unwritten);
    Block want(s.size() + 1, unwritten);
    char* end = strmov(dst.get(), src.get());
    char* want_end = stpcpy(want.get(), src.get());
    check(end - dst.get() == want_end - want.get(), "strmov result");
    check(dst.view() == want.view(), "strmov bytes");
}

void check_strend(std::string_view s) {
    Block str(with_nul(s));
    check(strend(str.get()) == str.get() + std::strlen(str.get()), "strend result");
}

char* strxmov_list(char* dst, const std::vector<Block>& s) {
    switch (s.size()) {
        case 0:
            return strxmov(dst, nullptr);
        case 1:
            return strxmov(dst, s[0].get(), nullptr);
        case 2:
            return strxmov(dst, s[0].get(), s[1].get(), nullptr);
        case 3:
            return strxmov(dst, s[0].get(), s[1].get(), s[2].get(), nullptr);
        default:
            return strxmov(dst, s[0].get(), s[1].get(), s[2].get(), s[3].get(), nullptr);
    }
}

void check_strxmov(const std::vector<std::string_view>& pieces) {
    std::vector<Block> sources;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
        sources.emplace_back(with_nul(pieces[i]));
        joined += pieces[i];
    }
    Block dst(joined.size() + 1, unwritten);
    char* end = strxmov_list(dst.get(), sources);
    check(end == dst.get() + joined.size(), "strxmov result");
    check(dst.view() == with_nul(joined), "strxmov bytes");
}

// The bytes that a routine bounded by n may read: the first n of s with its NUL.
Block bounded_source(std::string_view s, std::size_t n) {
    return Block(std::string_view(with_nul(s)).substr(0, n));
}

void check_strmake(std::string_view s, std::size_t n) {
    Block src = bounded_source(s, n);
    Block dst(n + 1, unwritten);
    const std::size_t kept = std::min(n, s.size());
    std::string want = with_nul(s.substr(0, kept));
    want.resize(n + 1, unwritten);
    char* end = strmake(dst.get(), src.get(), n);
    check(end == dst.get() + kept, "strmake result");
    check(dst.view() == want, "strmake bytes");
}

void check_strnmov(std::string_view s, std::size_t n) {
    Block src = bounded_source(s, n);
    Block dst(n, unwritten);
    std::string want = with_nul(s).substr(0, n);  // no padding after a copied NUL
    const std::size_t result = std::min(n, s.size());
    want.resize(n, unwritten);
    char* end = strnmov(dst.get(), src.get(), n);
    check(end == dst.get() + result, "strnmov result");
    check(dst.view() == want, "strnmov bytes");
}

void check_strappend(std::string_view s, std::size_t n, int fill) {
    std::string before = with_nul(s);
    before.resize(std::max(before.size(), n + 1), unwritten);
    std::string want = before;
    for (std::size_t i = s.size(); i < n; ++i) want[i] = static_cast<char>(fill);
    want[n] = '\0';
    Block str(before);
    strappend(str.get(), n, fill);
    check(str.view() == want, "strappend bytes");
}

// An upward move within one block, and a move between two blocks of exactly count bytes.
void check_bmove_upp(std::string_view s, std::size_t count, std::size_t shift) {
    count = count % (s.size() + 1);
    shift = shift % (s.size() - count + 1);
    Block area(s);
    Block want(s);
    bmove_upp(area.get() + shift + count, area.get() + count, count);
    std::memmove(want.get() + shift, want.get(), count);
    check(area.view() == want.view(), "bmove_upp upward bytes");

    Block src(s.substr(0, count));
    Block dst(count, unwritten);
    bmove_upp(dst.get() + count, src.get() + count, count);
    check(dst.view() == src.view(), "bmove_upp apart bytes");
}

void check_search(std::string_view text_bytes, std::string_view pattern_bytes) {
    Block text(with_nul(text_bytes));
    Block pattern(with_nul(pattern_bytes));
    const char* want = pattern_bytes.empty() ? nullptr : ::strstr(text.get(), pattern.get());
    check(strprim::strstr(text.get(), pattern.get()) == want, "strstr result");
    const std::size_t position =
        want == nullptr ? 0 : static_cast<std::size_t>(want - text.get()) + 1;
    check(strinstr(text.get(), pattern.get()) == position, "strinstr result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t n = data[0];
    // An int with bits above the low 8 that strappend must ignore, negative at times.
    const int fill = static_cast<std::int16_t>(data[1] | data[2] << 8);
    const std::size_t shift = data[3];
    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);

    std::vector<std::string_view> pieces;
    for (std::size_t cut; (cut = rest.find('\0')) != std::string_view::npos;) {
        pieces.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    pieces.push_back(rest);
    const std::string_view a = pieces[0];
    const std::string_view b = pieces.size() > 1 ? pieces[1] : std::string_view();

    check_strmov(a);
    check_strend(a);
    check_strxmov(pieces.size() == 1 && a.empty() ? std::vector<std::string_view>() : pieces);
    check_strmake(a, n);
    check_strnmov(a, n);
    check_strappend(a, n, fill);
    check_bmove_upp(a, n, shift);
    check_search(a, b);
    check_search(b, a);
    return 0;
}

// An output that either appends to a buffer or only counts, so that one routine both sizes a
// text and writes it into a buffer of exactly that size.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

struct Sink {
    char* out;  // null: count only
    std::size_t len = 0;
    void put(std::string_view s) {
        if (out != nullptr) std::memcpy(out + len, s.data(), s.size());
        len += s.size();
    }
    void put_char(char c) {
        if (out != nullptr) out[len] = c;
        ++len;
    }
    void put_int(long v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
};

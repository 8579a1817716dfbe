// How the server's tests read its log lines back: the bytes an escaped name stands for, and
// names of the longest escaped form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol.h"

namespace server_test {

// The bytes that an escaped name stands for, read from text at `at` up to its closing quote
// (the log's escapes: \n, \t, \\, \", \xNN, \uNNNN).
struct ReadBack {
    std::string bytes;
    std::size_t quote = std::string::npos;  // where the closing quote is
    std::string fault;                      // a byte sequence the log's escapes never write
};

// The UTF-8 form of code point cp, below U+10000.
inline void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline ReadBack read_name(const std::string& text, std::size_t at) {
    ReadBack r;
    auto hex = [&](std::size_t from, std::size_t digits, unsigned& v) {
        if (from + digits > text.size()) return false;
        v = 0;
        for (std::size_t i = from; i < from + digits; ++i) {
            char c = text[i];
            if (c >= '0' && c <= '9') {
                v = v * 16 + static_cast<unsigned>(c - '0');
            } else if (c >= 'A' && c <= 'F') {
                v = v * 16 + static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    };
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            r.quote = at;
            return r;
        }
        if (c == '\n' || static_cast<unsigned char>(c) < 0x20) {
            r.fault = "a control byte inside the name";
            return r;
        }
        if (c != '\\') {
            r.bytes += c;
            ++at;
            continue;
        }
        char e = at + 1 < text.size() ? text[at + 1] : '\0';
        unsigned v = 0;
        if (e == 'n' || e == 't' || e == '\\' || e == '"') {
            r.bytes += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            at += 2;
        } else if (e == 'x' && hex(at + 2, 2, v)) {
            r.bytes += static_cast<char>(v);
            at += 4;
        } else if (e == 'u' && hex(at + 2, 4, v)) {
            put_utf8(r.bytes, v);
            at += 6;
        } else {
            r.fault = "half an escape at " + std::to_string(at);
            return r;
        }
    }
    r.fault = "no closing quote";
    return r;
}

// A name of 63 bytes that each escape to \xNN (C0 controls but the tab and line feed, DEL and
// lone C1 bytes), told apart by its first two bytes.
inline std::string xnn_name(int k) {
    std::vector<char> escaped;
    for (int b = 1; b < 0x20; ++b)
        if (b != '\n' && b != '\t') escaped.push_back(static_cast<char>(b));
    escaped.push_back(0x7F);
    for (int b = 0x80; b < 0xA0; ++b) escaped.push_back(static_cast<char>(b));
    const auto n = static_cast<int>(escaped.size());
    std::string name(stat_name_max, '\x01');
    name[0] = escaped[static_cast<std::size_t>(k / n % n)];
    name[1] = escaped[static_cast<std::size_t>(k % n)];
    return name;
}

}  // namespace server_test

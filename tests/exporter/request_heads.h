// Request heads of a chosen size for the tests of the exporter's bound on them.
#pragma once

#include <cstddef>
#include <string>

// A GET head of exactly total bytes in header_lines header lines (2 or more, Host the first).
inline std::string head_of(std::size_t total, unsigned header_lines) {
    std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    std::size_t room = total - head.size() - 2, others = header_lines - 1;
    for (std::size_t i = 0; i < others; ++i) {
        std::string name = "X-" + std::to_string(i) + ": ";
        std::size_t n = i + 1 < others ? room / others : room - (room / others) * (others - 1);
        head += name + std::string(n - name.size() - 2, 'a') + "\r\n";
    }
    return head + "\r\n";
}

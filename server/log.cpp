#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "escape.h"

void Line::add(std::string_view s) {
    std::size_t n = s.size() < sizeof text - len ? s.size() : sizeof text - len;
    std::memcpy(text + len, s.data(), n);
    len += n;
}

void Line::add_decimal(long n, int width) {
    char digits[24];
    char* first = digits + sizeof digits;
    unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        *--first = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 || digits + sizeof digits - first < width);
    if (n < 0) *--first = '-';
    add(std::string_view(first, static_cast<std::size_t>(digits + sizeof digits - first)));
}

void Line::add_prefix() {
    add("Brellix-");
    add_decimal(getpid());
}

void Line::write_out() const {
    ssize_t ignored = write(2, text, len);
    (void)ignored;
}

void add_escaped(Line& line, const char* name, std::size_t len) {
    line.len +=
        escape_bytes(line.text + line.len, sizeof line.text - line.len, name, len, log_escapes);
}

void add_ctime(Line& line, std::time_t t) {
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        line.add("(null)");  // what printing ctime's null result would show
        return;
    }
    line.add(std::string_view(days + 3 * tm.tm_wday, 3));
    line.add_char(' ');
    line.add(std::string_view(months + 3 * tm.tm_mon, 3));
    line.add_char(' ');
    if (tm.tm_mday < 10) line.add_char(' ');
    line.add_decimal(tm.tm_mday);
    line.add_char(' ');
    line.add_decimal(tm.tm_hour, 2);
    line.add_char(':');
    line.add_decimal(tm.tm_min, 2);
    line.add_char(':');
    line.add_decimal(tm.tm_sec, 2);
    line.add_char(' ');
    line.add_decimal(tm.tm_year + 1900L);
    line.add_char('\n');
}

void add_ipv4(Line& line, in_addr address) {
    const auto* byte = reinterpret_cast<const unsigned char*>(&address.s_addr);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) line.add_char('.');
        line.add_decimal(byte[i]);
    }
}

void mes(const char* text) {
    Line line;
    line.add(text);
    mes(line);
}

void mes(const Line& text) {
    Line line;
    line.add_prefix();
    line.add(": ");
    line.add(std::string_view(text.text, text.len));
    line.add_char('\n');
    line.write_out();
}

void report_error(const char* text) {
    int saved = errno;
    Line line;
    line.add(text);
    line.add(": ");
    line.add(std::strerror(saved));
    line.add("\n errno= ");
    line.add_decimal(saved);
    line.add_char('\n');
    line.write_out();
    errno = saved;
}

void err(const char* text) {
    report_error(text);
    std::exit(-2);
}

bool log_allowed(LogLimiter& limiter, Limited kind, int64_t now_ms) {
    auto k = static_cast<int>(kind);
    if (now_ms >= limiter.window_end_ms[k] && limiter.suppressed[k] == 0) {
        limiter.window_end_ms[k] = now_ms + log_window_ms;
        limiter.written[k] = 0;
    }
    if (limiter.written[k] < log_burst) {
        ++limiter.written[k];
        return true;
    }
    ++limiter.suppressed[k];
    return false;
}

int64_t log_flush_suppressed(LogLimiter& limiter, int64_t now_ms) {
    // In the order of Limited; the assertion keeps the two in step.
    static constexpr const char* what[] = {
        "Nread",       "Empty STAT name",          "Sorry", "Too many workers",
        "Not allowed", "Too many connections for", "Entry", "Silent connection gives way to"};
    static_assert(std::size(what) == limited_kinds);
    int64_t next = INT64_MAX;
    for (int k = 0; k < limited_kinds; ++k) {
        if (limiter.suppressed[k] == 0) continue;
        if (now_ms < limiter.window_end_ms[k]) {
            if (limiter.window_end_ms[k] < next) next = limiter.window_end_ms[k];
            continue;
        }
        Line line;
        line.add("-- ");
        line.add_decimal(limiter.suppressed[k]);
        line.add(" more \"");
        line.add(what[k]);
        line.add("\" lines suppressed");
        mes(line);
        // The next line of this kind opens a new window with a full burst.
        limiter.suppressed[k] = 0;
        limiter.written[k] = 0;
        limiter.window_end_ms[k] = now_ms;
    }
    return next;
}

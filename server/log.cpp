#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "escape.h"

namespace {

// The longest piece that escape_bytes writes whole: an escape \uNNNN.
constexpr std::size_t piece_max = 6;

// Ends text[0..len), cut or not, as a log line ends; returns its new length. text has room
// for the mark and the newline beyond len.
std::size_t end_line(char* text, std::size_t len, bool cut) {
    if (cut) {
        std::memcpy(text + len, line_cut_mark.data(), line_cut_mark.size());
        len += line_cut_mark.size();
    }
    if (len == 0 || text[len - 1] != '\n') text[len++] = '\n';
    return len;
}

// "Brellix-<pid>" into out; returns its length.
std::size_t format_prefix(char (&out)[24]) {
    static constexpr char name[] = "Brellix-";
    std::memcpy(out, name, sizeof name - 1);
    char digits[12];
    std::size_t n = 0;
    for (unsigned long pid = static_cast<unsigned long>(getpid()); n == 0 || pid != 0; pid /= 10)
        digits[n++] = static_cast<char>('0' + pid % 10);
    std::size_t len = sizeof name - 1;
    while (n > 0) out[len++] = digits[--n];
    return len;
}

}  // namespace

void Line::add(std::string_view s) {
    if (cut) return;
    std::size_t room = line_max - len;
    std::size_t n = s.size() <= room ? s.size() : room;
    std::memcpy(text + len, s.data(), n);
    len += n;
    if (n < s.size()) cut = true;
}

// Fills digits from the end backwards. The sign does not count towards width: -5 at width 2 gives
// "-05".
void Line::add_decimal(long n, int width) {
    char digits[24];
    char* first = digits + sizeof digits;
    // Negated as unsigned, because -n would overflow for the smallest long.
    unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        *--first = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 || digits + sizeof digits - first < width);
    if (n < 0) *--first = '-';
    add(std::string_view(first, static_cast<std::size_t>(digits + sizeof digits - first)));
}

void Line::add_prefix() {
    char prefix[24];
    add(std::string_view(prefix, format_prefix(prefix)));
}

void Line::write_out() {
    len = end_line(text, len, cut);
    ssize_t ignored = write(2, text, len);
    (void)ignored;
}

void add_escaped(Line& line, const char* name, std::size_t len) {
    if (line.cut) return;
    // The name fits when its closing quote does too.
    std::size_t room = line_max - line.len;
    std::size_t fits = room > 0 ? room - 1 : 0;
    char* at = line.text + line.len;
    // Given one piece's worth more room, it stops within fits only when the whole name fits,
    // since a piece left over would have fit in the extra room.
    std::size_t n = escape_bytes(at, fits + piece_max, name, len, log_escapes);
    if (n > fits) {
        n = escape_bytes(at, fits, name, len, log_escapes);
        line.len += n;
        line.text[line.len++] = '"';
        line.cut = true;
        return;
    }
    line.len += n;
}

void add_ctime(Line& line, std::time_t t) {
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    // A year that does not fit makes localtime_r return null; the range checks keep the table
    // offsets below inside days and months.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        line.add("(null)");  // what printing ctime's null result would show
        return;
    }
    // Thursday is day 4, so offset 12 picks "Thu".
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
    // s_addr is in network byte order, so its bytes in memory are already in written order on any
    // host.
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
    char out[24 + 2 + sizeof text.text];
    char prefix[24];
    std::size_t n = format_prefix(prefix);
    std::memcpy(out, prefix, n);
    out[n++] = ':';
    out[n++] = ' ';
    std::memcpy(out + n, text.text, text.len);
    n = end_line(out, n + text.len, text.cut);
    ssize_t ignored = write(2, out, n);
    (void)ignored;
}

void report_error(const char* text) {
    // Taken first, since the calls below may change errno; it is put back at the end for the
    // caller.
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

// With a zeroed limiter, a first line at 7000 opens a window up to 8000; five lines pass and the
// sixth is counted. From then on even a line at 8000 is refused until the flush clears the count.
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

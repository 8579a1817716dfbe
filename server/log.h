// Log lines of the server. Every line is built on the stack and written to the standard error
// stream with one write(2): async-signal-safe, and a worker that logs touches no heap, no
// stdio buffer and no time zone file.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// The most bytes of a log line before its newline, and what ends a line that was cut.
inline constexpr std::size_t line_max = 511;
inline constexpr std::string_view line_cut_mark = "...";

// A log line being built: at most line_max bytes, then its newline. What does not fit is
// cut: a cut line ends with line_cut_mark before its newline, and nothing is added to it after
// the cut. So every line ends with exactly one newline, and no line is glued onto a long one.
struct Line {
    // line_max bytes, and room beyond them for a cut name's closing quote, the mark and the
    // newline, and for the one escape that add_escaped may try past line_max.
    char text[line_max + 6];
    std::size_t len = 0;
    bool cut = false;

    // Adds s, or as much of it as fits and cuts the line.
    void add(std::string_view s);
    void add_char(char c) { add(std::string_view(&c, 1)); }
    // The decimal digits of n, at least width of them (zero-padded).
    void add_decimal(long n, int width = 1);
    // "Brellix-<pid>" of the calling process.
    void add_prefix();
    // Ends the line (the mark when it was cut, then the newline unless it ends with one) and
    // writes it to the standard error stream in one write.
    void write_out();
};

// Adds a name so that no byte of it can forge or break a log line or control a terminal
// (log_escapes, escape.h): bytes below 0x20, 0x7F, the backslash and the double quote are
// escaped (\n, \t, \\, \", else \xNN), the C1 controls as bytes outside valid UTF-8 too
// (\xNN), and the C1 and bidirectional controls of valid UTF-8 as \uNNNN; every other byte,
// printable ASCII, any other character of valid UTF-8 and the bytes from 0xA0 on outside
// it, is added as it is. The line holds the name between double quotes: a name that does not
// fit whole is cut between two escapes or characters, never inside one, its closing quote is
// added here and the line is cut, so that it ends `"...` and its newline.
void add_escaped(Line& line, const char* name, std::size_t len);

// Adds the local time t as ctime writes it: "Thu Nov 24 18:22:48 1986\n". Uses the time zone
// that main loaded once with tzset, and reads no file.
void add_ctime(Line& line, std::time_t t);

// Adds an IPv4 address in dotted decimal, as inet_ntoa writes it (without its static buffer).
void add_ipv4(Line& line, in_addr address);

// Writes one log line "Brellix-<pid>: <text>", ended as Line::write_out ends a line.
void mes(const char* text);
void mes(const Line& text);

// Reports a failed system call as perror does ("text: message"), then " errno= N"; the
// process goes on.
void report_error(const char* text);

// Reports a failed system call like report_error and ends the process with status -2.
[[noreturn]] void err(const char* text);

// The lines that a peer can cause at will, one kind each. Each kind writes at most
// log_burst lines in a window of log_window_ms; the rest of the window's lines are counted
// and told in one summary line when the window is over, so a flood costs a few lines a second
// and the first lines of a burst still show. Connect and exit lines are never limited.
enum class Limited {
    nread,
    empty_name,
    table_full,
    too_many_workers,
    not_allowed,
    name_busy,
    reused,
    displaced
};
inline constexpr int limited_kinds = 8;
inline constexpr int log_burst = 5;
inline constexpr int64_t log_window_ms = 1000;

struct LogLimiter {
    int64_t window_end_ms[limited_kinds];
    int written[limited_kinds];
    long suppressed[limited_kinds];
};

// Whether a line of kind may be written at now_ms; counts it as suppressed when not.
bool log_allowed(LogLimiter& limiter, Limited kind, int64_t now_ms);

// Writes the summary line of every kind whose window has ended with lines suppressed, such as
// "Brellix-<pid>: -- 24995 more \"Nread\" lines suppressed". Returns the time at which the
// next summary falls due, or INT64_MAX when none is pending.
int64_t log_flush_suppressed(LogLimiter& limiter, int64_t now_ms);

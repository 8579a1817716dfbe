// The printer's figure: the time of one tick over a full segment.

#include <unistd.h>

#include "figures.h"
#include "report.h"

using support::now_seconds;

namespace service_bench {

// The printer (Morventil or bare_tick) at interval 0 over a segment of n current entries of
// the longest name and values text; its output is read from a pipe for a window of at least
// opt.tick_window and at least two whole ticks, and counted in whole ticks. The window is
// stretched for a printer that a loaded machine slows down, up to tick_bound: what is
// checked is that it prints, not how fast.
double printer_tick(Kind kind, int n) {
    constexpr double tick_bound = 60;  // seconds
    key_t key = support::unused_key();
    int id = -1;
    STATtable* table = full_table(key, n, &id);
    if (table == nullptr) return failed;
    const double tick_bytes = 85 + n * (63 + 1 + 499 + 1) + 1;

    int pipe_fds[2];
    if (pipe(pipe_fds) < 0) {
        drop_table(table, id);
        return failed;
    }
    std::vector<std::string> argv =
        kind == project ? std::vector<std::string>{opt.morventil, std::to_string(key), "0"}
                        : std::vector<std::string>{opt.bare_tick, std::to_string(key)};
    pid_t pid = start_program(argv, pipe_fds[1], -1);
    close(pipe_fds[1]);
    // Reads until at least seconds have passed and at least ticks whole ticks' bytes have
    // come; the bytes read, or -1 once the output ends or the bound passes first (a read
    // returns soon, the printer at interval 0 never pausing).
    static char buf[1 << 16];
    auto read_ticks = [&](double seconds, double ticks) {
        double bytes = 0;
        const double start = now_seconds();
        for (;;) {
            const double now = now_seconds();
            if (now - start >= seconds && bytes >= ticks * tick_bytes) return bytes;
            if (now - start > tick_bound) return -1.0;
            ssize_t got = read(pipe_fds[0], buf, sizeof buf);
            if (got <= 0) return -1.0;
            bytes += static_cast<double>(got);
        }
    };
    double result = failed;
    if (pid > 0 && read_ticks(opt.tick_window / 5, 1) >= 0) {  // start-up and warm-up
        double t0 = now_seconds();
        double bytes = read_ticks(opt.tick_window, 2);
        double t1 = now_seconds();
        if (bytes > 0) result = (t1 - t0) / (bytes / tick_bytes) * 1e6;
    }
    if (pid > 0) end_program(pid);
    close(pipe_fds[0]);
    drop_table(table, id);
    return result;
}

}  // namespace service_bench

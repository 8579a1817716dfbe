// The printer's figure: the time of one tick over a full segment.

#include <unistd.h>

#include "figures.h"
#include "report.h"

using support::now_seconds;

namespace service_bench {

// The printer (Morventil or bare_tick) at interval 0 over a segment of n current entries of
// the longest name and values text; its output is read from a pipe for a fixed window and
// counted in whole ticks.
double printer_tick(Kind kind, int n) {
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
    static char buf[1 << 16];
    // The bytes read within seconds, or -1 once the printer's output ends.
    auto bytes_within = [&](double seconds) {
        double bytes = 0;
        const double end = now_seconds() + seconds;
        while (now_seconds() < end) {
            ssize_t got = read(pipe_fds[0], buf, sizeof buf);
            if (got <= 0) return -1.0;
            bytes += static_cast<double>(got);
        }
        return bytes;
    };
    double result = failed;
    if (pid > 0 && bytes_within(opt.tick_window / 5) >= 0) {  // start-up and warm-up
        double t0 = now_seconds();
        double bytes = bytes_within(opt.tick_window);
        double t1 = now_seconds();
        if (bytes > tick_bytes) result = (t1 - t0) / (bytes / tick_bytes) * 1e6;
    }
    if (pid > 0) end_program(pid);
    close(pipe_fds[0]);
    drop_table(table, id);
    return result;
}

}  // namespace service_bench

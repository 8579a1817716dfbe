#include "endings.h"

#include <microhttpd.h>
#include <signal.h>
#include <string.h>  // sigabbrev_np
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// Appends text to a line being built in a handler, where no stdio may run.
void append(char* line, std::size_t size, std::size_t* at, const char* text) {
    while (*text != '\0' && *at + 1 < size) line[(*at)++] = *text++;
}

void write_line(const char* a, const char* b) {
    char line[256];
    std::size_t n = 0;
    append(line, sizeof line, &n, "stat_exporter: ");
    append(line, sizeof line, &n, a);
    append(line, sizeof line, &n, b);
    line[n++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, n);
    (void)written;  // nothing more can be done about a line that cannot be written
}

// "ending on SIGTERM", or for a signal without a name (a real-time one) its number.
void write_signal_line(int signo) {
    if (const char* name = sigabbrev_np(signo)) return write_line("ending on SIG", name);
    char digits[12];
    std::size_t n = sizeof digits;
    digits[--n] = '\0';
    for (unsigned v = static_cast<unsigned>(signo); n > 0 && (v > 0 || n == sizeof digits - 1);
         v /= 10)
        digits[--n] = static_cast<char>('0' + v % 10);
    write_line("ending on signal ", digits + n);
}

// Writes the line, then ends the process by the same signal as its default would have.
void on_ending_signal(int signo) {
    write_signal_line(signo);
    signal(signo, SIG_DFL);
    raise(signo);
}

[[noreturn]] void abort_quietly() {
    signal(SIGABRT, SIG_DFL);
    std::abort();
}

[[noreturn]] void on_terminate() {
    const char* what = "an exception nothing caught";
    try {
        if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    write_line("ending: ", what);
    abort_quietly();
}

[[noreturn]] void on_library_panic(void*, const char* file, unsigned line, const char* reason) {
    std::fprintf(stderr, "stat_exporter: ending: the HTTP library failed at %s:%u: %s\n",
                 file != nullptr ? file : "?", line, reason != nullptr ? reason : "?");
    abort_quietly();
}

}  // namespace

void write_a_line_at_every_end() {
    signal(SIGPIPE, SIG_IGN);
    std::set_terminate(&on_terminate);
    MHD_set_panic_func(&on_library_panic, nullptr);
    // Every signal whose default ends the process, but those the serving loop takes (SIGINT,
    // SIGTERM, and SIGHUP with a web configuration, blocked then) and those that cannot be
    // caught. Under a sanitizer, the faults are left to its own report.
    // clang-format off
    int ending[] = {SIGHUP, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGSTKFLT,
                    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
#if !defined(__SANITIZE_ADDRESS__)
                    SIGSEGV, SIGBUS, SIGFPE, SIGILL,
#endif
    };
    // clang-format on
    struct sigaction sa {};
    sa.sa_handler = &on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int signo : ending) sigaction(signo, &sa, nullptr);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaction(signo, &sa, nullptr);
}

void write_ending_signal(int signo) {
    write_signal_line(signo);
}

// Programs started by a test or a benchmark: the low-level start and end by pid, and the
// Process that owns one, with its output read through pipes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace support {

// How spawn starts a program. Descriptors of -1 are /dev/null; standard input always is.
struct SpawnOptions {
    int out_fd = -1;
    int err_fd = -1;
    bool own_group = false;        // a process group of its own, so its workers can be ended too
    bool no_network = false;       // a network namespace of its own with no interface up
    bool die_with_parent = false;  // SIGTERM should the starter die first
    bool close_others = false;     // every descriptor from 3 up closed before exec
    long descriptor_limit = 0;     // > 0: its soft and hard RLIMIT_NOFILE, set before exec
};

// The exit status of a child whose network namespace could not be made (no_network).
constexpr int unshare_failed_status = 125;

// Runs path with argv (argv[0] is the name the program sees); its pid, or -1 with a fault.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const SpawnOptions& options = {});

// Collects pid within timeout; true with its wait status in *status (when not null).
bool reap(pid_t pid, Millis timeout, int* status = nullptr);

// Ends pid: SIGTERM, SIGKILL when it is still there after grace, and collects it.
void end_process(pid_t pid, Millis grace = 1s);

// Collects every child of this process, those it inherited as a subreaper among them: waits
// grace for them to end by themselves, then signals those still there with SIGTERM and, 2 s
// later, SIGKILL. True once none is left. Only the caller's own children are signalled, so no
// pid that another process collected and the system gave out again is ever hit.
bool end_children(Millis grace);

// Whether a wait status is a normal exit with code.
bool exited_with(int status, int code);

// A program started with its standard output and error read through pipes (or discarded).
// It runs in a process group of its own; the destructor kills the whole group (so also the
// workers a server forked) and collects the process.
class Process {
   public:
    enum Net { host_network, no_network };
    enum Output { piped, discarded };
    struct Options {
        Net net = host_network;
        Output out = piped;
        Output err = piped;
    };
    static constexpr int unshare_failed_status = support::unshare_failed_status;

    Process(const std::string& path, const std::vector<std::string>& argv, Net net = host_network);
    Process(const std::string& path, const std::vector<std::string>& argv, const Options& options);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // The read end of the standard output pipe, for a reader on a thread of its own (which
    // then must not share it with drain and the waits); -1 when discarded.
    int stdout_fd() const { return out_fd_; }
    // Reads what has arrived on the pipes without blocking.
    void drain();
    // Waits until pred holds on (stdout, stderr) as read so far; false on timeout.
    bool wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                     Millis timeout);
    bool wait_stderr(std::string_view needle, Millis timeout);
    bool wait_stdout(std::string_view needle, Millis timeout);
    // Waits for the process to end; true with its wait status (kept once collected).
    bool wait_exit(Millis timeout, int* status);
    // Whether it has ended, without waiting; its wait status is then kept for wait_exit.
    bool ended();
    // Sends sig to the process itself (not its group).
    void signal(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

   private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// How a program runs beside a test that reads only its standard output (on a pipe, through
// stdout_fd or the waits), or none of what it writes: no pipe the test does not drain can
// hold the program up.
inline constexpr Process::Options stdout_piped{.out = Process::piped, .err = Process::discarded};
inline constexpr Process::Options output_discarded{.out = Process::discarded,
                                                   .err = Process::discarded};

}  // namespace support

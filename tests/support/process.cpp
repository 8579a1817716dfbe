#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault.h"
#include "proc.h"

namespace support {
namespace {

// Reads what the non-blocking pipe fd holds now into into.
void read_some(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        into.append(buf, static_cast<std::size_t>(n));
}

// A pipe for one output stream of a child: the read end kept non-blocking, the write end
// for the child. Both -1 when discarded or on failure (a fault then).
void make_pipe(Process::Output how, int* read_end, int* write_end) {
    *read_end = *write_end = -1;
    if (how == Process::discarded) return;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        report_fault(std::string("pipe: ") + std::strerror(errno));
        return;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    *read_end = p[0];
    *write_end = p[1];
}

}  // namespace

pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const SpawnOptions& options) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        report_fault(std::string("fork: ") + std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (options.own_group) setpgid(0, 0);
        if (options.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (options.no_network && unshare(CLONE_NEWNET) != 0) _exit(unshare_failed_status);
        if (options.descriptor_limit > 0) {
            auto limit = static_cast<rlim_t>(options.descriptor_limit);
            rlimit r{limit, limit};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(options.out_fd >= 0 ? options.out_fd : null, 1);
        dup2(options.err_fd >= 0 ? options.err_fd : null, 2);
        if (options.close_others) close_range(3, ~0u, 0);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    if (options.own_group) setpgid(pid, pid);  // from this side too: the group exists at once
    return pid;
}

bool reap(pid_t pid, Millis timeout, int* status) {
    int st = 0;
    bool done = poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout, 100us);
    if (done && status != nullptr) *status = st;
    return done;
}

void end_process(pid_t pid, Millis grace) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!reap(pid, grace)) {
        kill(pid, SIGKILL);
        reap(pid, 5s);
    }
}

bool end_children(Millis grace) {
    auto collected = [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return child_pids(getpid()).empty();
    };
    if (poll_until(collected, grace, 10ms)) return true;
    for (int sig : {SIGTERM, SIGKILL}) {
        for (pid_t kid : child_pids(getpid())) kill(kid, sig);
        if (poll_until(collected, 2s, 10ms)) return true;
    }
    return false;
}

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Process::Process(const std::string& path, const std::vector<std::string>& argv, Net net)
    : Process(path, argv, Options{net, piped, piped}) {}

Process::Process(const std::string& path, const std::vector<std::string>& argv,
                 const Options& options) {
    int out_w, err_w;
    make_pipe(options.out, &out_fd_, &out_w);
    make_pipe(options.err, &err_fd_, &err_w);
    SpawnOptions how;
    how.out_fd = out_w;
    how.err_fd = err_w;
    how.own_group = true;
    how.no_network = options.net == no_network;
    pid_ = spawn(path, argv, how);
    if (out_w >= 0) close(out_w);
    if (err_w >= 0) close(err_w);
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      status_(o.status_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
}

Process::~Process() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);  // the program and every process it forked
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void Process::drain() {
    read_some(out_fd_, out_);
    read_some(err_fd_, err_);
}

bool Process::wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                          Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        drain();
        if (pred(out_, err_)) return true;
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, left) < 0 && errno != EINTR) return false;
        // A pipe whose writers are all gone stays readable at end of file; do not spin on it.
        bool out_done = out_fd_ < 0 || (fds[0].revents & POLLHUP);
        bool err_done = err_fd_ < 0 || (fds[1].revents & POLLHUP);
        if (out_done && err_done) {
            drain();
            return pred(out_, err_);
        }
    }
}

bool Process::wait_stderr(std::string_view needle, Millis timeout) {
    return wait_output(
        [&](const std::string&, const std::string& e) { return e.find(needle) != e.npos; },
        timeout);
}

bool Process::wait_stdout(std::string_view needle, Millis timeout) {
    return wait_output(
        [&](const std::string& o, const std::string&) { return o.find(needle) != o.npos; },
        timeout);
}

bool Process::wait_exit(Millis timeout, int* status) {
    bool done = poll_until(
        [&] {
            drain();
            return ended();
        },
        timeout);
    if (done) {
        drain();
        if (status != nullptr) *status = status_;
    }
    return done;
}

bool Process::ended() {
    if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

void Process::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

}  // namespace support

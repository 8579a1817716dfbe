#include "netns.h"

#include "fault.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace support {
namespace {

// A locally administered unicast link-layer address; the pair's ends have random ones.
constexpr const char* nowhere_lladdr = "02:00:00:00:00:01";

std::string find_ip() {
    for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

std::string joined(const std::vector<std::string>& words) {
    std::string all = "ip";
    for (const auto& w : words) all += " " + w;
    return all;
}

// The holder's life after fork: enter a network namespace of its own, say so on ready (0, or
// the errno of unshare), then wait until release reaches its end (the test closes it, or
// the test process ends) and exit. Only system calls here: the test may have threads.
[[noreturn]] void hold_namespace(int ready, int release) {
    // The signal comes when the thread that forked the holder ends, not just the process, so a
    // pair must be made on a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int error = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!write(ready, &error, sizeof error);
    close(ready);
    char byte;
    while (read(release, &byte, 1) != 0 && errno == EINTR) {
    }
    _exit(0);
}

}  // namespace

const char* NetnsPair::device(Side side) {
    return side == server_side ? "vserver" : "vreporter";
}

bool NetnsPair::make_holder(Side side) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(release, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        hold_namespace(ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        close(ready[0]);
        close(release[1]);
        return false;
    }
    holder_[side] = pid;
    release_[side] = release[1];
    int error = -1;
    ssize_t got;
    do got = read(ready[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got != sizeof error || error != 0) {
        error_ = "cannot make a network namespace (needs root): unshare(CLONE_NEWNET): " +
                 std::string(got == sizeof error ? std::strerror(error) : "the holder ended");
        return false;
    }
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    fd_[side] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_[side] < 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        report_fault(error_);
        return false;
    }
    return true;
}

NetnsPair::NetnsPair() {
    ip_path_ = find_ip();
    if (ip_path_.empty()) {
        error_ = "no `ip` command (iproute2): cannot set up network namespaces";
        return;
    }
    for (Side side : {server_side, reporter_side})
        if (!make_holder(side)) return;
    // A kernel without the veth driver cannot join them: that is no fault of the test either.
    std::string why;
    if (!ip(server_side,
            {"link", "add", device(server_side), "type", "veth", "peer", "name",
             device(reporter_side), "netns", std::to_string(holder_[reporter_side])},
            &why)) {
        error_ = "cannot make a veth pair: ip link add: " + why;
        return;
    }
    const char* address[2] = {server_address, reporter_address};
    for (Side side : {server_side, reporter_side}) {
        if (!ip(side, {"link", "set", "dev", "lo", "up"}) ||
            !ip(side,
                {"address", "add", std::string(address[side]) + "/24", "dev", device(side)}) ||
            !ip(side, {"link", "set", "dev", device(side), "up"}))
            return;
    }
    for (Side side : {server_side, reporter_side}) {
        if (!wait_carrier(side, 10s)) {
            error_ = std::string("no carrier on ") + device(side) + " within 10 s";
            report_fault(error_);
            return;
        }
    }
    ok_ = true;
}

NetnsPair::~NetnsPair() {
    for (Side side : {server_side, reporter_side}) {
        if (fd_[side] >= 0) close(fd_[side]);
        if (release_[side] >= 0) close(release_[side]);
        if (holder_[side] > 0) {
            // Closing the pipe is not enough: the second holder inherited a copy of the first
            // one's write end at fork, so the first would not see end of file while the second
            // lives.
            kill(holder_[side], SIGKILL);
            while (waitpid(holder_[side], nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

bool NetnsPair::ip(Side side, const std::vector<std::string>& words, std::string* why) const {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::unique_ptr<Process> p = start(side, ip_path_, argv);
    std::string reason = "cannot enter the namespace";
    bool done = false;
    if (p) {
        int status = 0;
        if (!p->wait_exit(10s, &status))
            reason = "ip did not end within 10 s";
        else if (exited_with(status, 0))
            done = true;
        else
            reason = p->err();
    }
    if (done) return true;
    if (why != nullptr)
        *why = reason;
    else
        report_fault(joined(words) + " failed: " + reason);
    return false;
}

bool NetnsPair::run_in(Side side, const std::function<void()>& fn) const {
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home < 0 || fd_[side] < 0 || setns(fd_[side], CLONE_NEWNET) != 0) {
        report_fault("cannot enter the network namespace of " + std::to_string(holder_[side]) +
                     ": " + std::strerror(errno));
        return false;
    }
    // Back home also when fn throws. A thread left in the wrong namespace would run the rest
    // of the test there, so a failure to return ends the test program.
    struct Return {
        int fd;
        ~Return() {
            if (setns(fd, CLONE_NEWNET) != 0) {
                std::perror("setns back to the test's network namespace");
                std::abort();
            }
        }
    } back{home};
    fn();
    return true;
}

std::unique_ptr<Process> NetnsPair::start(Side side, const std::string& path,
                                          const std::vector<std::string>& argv) const {
    std::unique_ptr<Process> p;
    run_in(side, [&] { p = std::make_unique<Process>(path, argv); });
    return p;
}

int NetnsPair::tcp_connect(Side side, const char* address, uint16_t port, Millis timeout) const {
    int s = -1;
    // The socket keeps the namespace it was made in, so connect and poll can run after run_in is
    // back. Non-blocking mode lets timeout bound the connect.
    run_in(side, [&] { s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    bool done = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!done && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // POLLOUT also comes when the connect has failed, for example refused; SO_ERROR tells the
        // two apart.
        done = poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
               getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!done) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}

// Taking one end down also takes the carrier from the other.
bool NetnsPair::link_down(Side side) const {
    return ip(side, {"link", "set", "dev", device(side), "down"});
}

// The permanent entry replaces a learned one and stops ARP for the address. Frames then go to a
// link-layer address the peer does not own, so it drops them and the sender meets silence instead
// of an unreachable error.
bool NetnsPair::blackhole(Side side, const char* address) const {
    return ip(side, {"neighbour", "replace", address, "lladdr", nowhere_lladdr, "dev", device(side),
                     "nud", "permanent"});
}

bool NetnsPair::wait_carrier(Side side, Millis timeout) const {
    return poll_until(
        [&] {
            bool running = false;
            // The ioctl looks the device name up in the socket's namespace, so the socket has to
            // be made on that side.
            run_in(side, [&] {
                Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                ifreq request{};
                std::strncpy(request.ifr_name, device(side), IFNAMSIZ - 1);
                running = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                          (request.ifr_flags & IFF_RUNNING) != 0;
            });
            return running;
        },
        timeout);
}

}  // namespace support

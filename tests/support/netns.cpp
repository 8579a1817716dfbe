#include "netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace th {
namespace {

constexpr const char* netns_dir = "/run/netns/";
constexpr const char* name_prefix = "th-";
constexpr const char* side_suffix[2] = {"-server", "-reporter"};
// A locally administered unicast link-layer address; the pair's ends have random ones.
constexpr const char* nowhere_lladdr = "02:00:00:00:00:01";

std::string find_ip() {
    for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

// Runs ip with words; true when it exits with 0. Its standard error goes to *why.
bool run_ip(const std::string& ip_path, const std::vector<std::string>& words, std::string* why) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), words.begin(), words.end());
    Process p(ip_path, argv);
    int status = 0;
    if (!p.wait_exit(10s, &status)) {
        *why = "ip did not end within 10 s";
        return false;
    }
    *why = p.err();
    return exited_with(status, 0);
}

std::string joined(const std::vector<std::string>& words) {
    std::string all = "ip";
    for (const auto& w : words) all += " " + w;
    return all;
}

// Removes the namespaces of this helper whose making process is gone: a test killed before
// its destructor ran leaves them behind.
void remove_orphans(const std::string& ip_path) {
    DIR* dir = opendir(netns_dir);
    if (dir == nullptr) return;
    std::vector<std::string> orphans;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name.rfind(name_prefix, 0) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + std::strlen(name_prefix), &end, 10);
        if (pid <= 0 || *end != '-') continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) orphans.push_back(name);
    }
    closedir(dir);
    std::string why;
    for (const auto& name : orphans) run_ip(ip_path, {"netns", "del", name}, &why);
}

}  // namespace

const char* NetnsPair::device(Side side) {
    return side == server_side ? "vserver" : "vreporter";
}

NetnsPair::NetnsPair() {
    ip_path_ = find_ip();
    if (ip_path_.empty()) {
        error_ = "no `ip` command (iproute2): cannot make network namespaces";
        return;
    }
    remove_orphans(ip_path_);
    static std::atomic<int> counter{0};
    std::string stem = name_prefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string why;
    for (Side side : {server_side, reporter_side}) {
        std::string name = stem + side_suffix[side];
        if (!run_ip(ip_path_, {"netns", "add", name}, &why)) {
            error_ = "cannot make a network namespace (needs root): ip netns add: " + why;
            return;
        }
        name_[side] = name;
        fd_[side] = open((netns_dir + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_[side] < 0) {
            error_ = "cannot open " + (netns_dir + name) + ": " + std::strerror(errno);
            ADD_FAILURE() << error_;
            return;
        }
    }
    // A kernel without the veth driver cannot join them: that is no fault of the test either.
    if (!run_ip(ip_path_,
                {"link", "add", device(server_side), "netns", name_[server_side], "type", "veth",
                 "peer", "name", device(reporter_side), "netns", name_[reporter_side]},
                &why)) {
        error_ = "cannot make a veth pair: ip link add: " + why;
        return;
    }
    const char* address[2] = {server_address, reporter_address};
    for (Side side : {server_side, reporter_side}) {
        if (!ip({"-n", name_[side], "link", "set", "dev", "lo", "up"}) ||
            !ip({"-n", name_[side], "address", "add", std::string(address[side]) + "/24", "dev",
                 device(side)}) ||
            !ip({"-n", name_[side], "link", "set", "dev", device(side), "up"}))
            return;
    }
    for (Side side : {server_side, reporter_side}) {
        if (!wait_carrier(side, 10s)) {
            error_ = std::string("no carrier on ") + device(side) + " within 10 s";
            ADD_FAILURE() << error_;
            return;
        }
    }
    ok_ = true;
}

NetnsPair::~NetnsPair() {
    for (Side side : {server_side, reporter_side}) {
        if (fd_[side] >= 0) close(fd_[side]);
        if (!name_[side].empty()) ip({"netns", "del", name_[side]});
    }
}

bool NetnsPair::ip(const std::vector<std::string>& words, bool fail_test) const {
    std::string why;
    if (run_ip(ip_path_, words, &why)) return true;
    if (fail_test) ADD_FAILURE() << joined(words) << " failed: " << why;
    return false;
}

bool NetnsPair::run_in(Side side, const std::function<void()>& fn) const {
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home < 0 || fd_[side] < 0 || setns(fd_[side], CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter network namespace " << name_[side] << ": "
                      << std::strerror(errno);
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

bool NetnsPair::link_down(Side side) const {
    return ip({"-n", name_[side], "link", "set", "dev", device(side), "down"});
}

bool NetnsPair::blackhole(Side side, const char* address) const {
    return ip({"-n", name_[side], "neighbour", "replace", address, "lladdr", nowhere_lladdr, "dev",
               device(side), "nud", "permanent"});
}

bool NetnsPair::wait_carrier(Side side, Millis timeout) const {
    return poll_until(
        [&] {
            bool running = false;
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

}  // namespace th

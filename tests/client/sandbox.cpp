#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace client_test {
namespace {

std::string first_executable(const std::vector<const char*>& paths) {
    for (const char* path : paths)
        if (access(path, X_OK) == 0) return path;
    return {};
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

std::string prepare_network(const Sandbox::Options& options, const std::string& ip);

// What the holder does after the fork, up to its report on status_fd: "ok", or why it cannot.
// Runs in a fresh child, so it may only fail by returning its reason.
std::string enter_and_prepare(const std::string& dir, const Sandbox::Options& options,
                              const std::string& ip) {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    // Without a hosts text of its own, a test needs no files laid over the host's: a network
    // namespace alone, which a plain chroot allows too.
    if (options.hosts.empty()) {
        if (unshare(CLONE_NEWNET) != 0) return failed("cannot make a network namespace");
        return prepare_network(options, ip);
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return failed("cannot make a mount and a network namespace");
    // Private first: the bind mounts below must not show on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("cannot make the mounts private (the root directory is no mount point?)");
    struct Over {
        std::string file;
        const char* target;
        bool required;
    };
    const Over overs[] = {{dir + "/hosts", "/etc/hosts", true},
                          {dir + "/nsswitch.conf", "/etc/nsswitch.conf", false},
                          {dir + "/gai.conf", "/etc/gai.conf", false}};
    for (const Over& o : overs) {
        if (!exists(o.target)) {
            // Without nsswitch.conf the C library asks DNS first, which fails at once here,
            // then the hosts file; without gai.conf its default order holds anyway.
            if (!o.required) continue;
            return std::string("no ") + o.target + " to lay a private one over";
        }
        if (mount(o.file.c_str(), o.target, nullptr, MS_BIND, nullptr) != 0)
            return failed(std::string("cannot bind a private file over ") + o.target);
    }
    return prepare_network(options, ip);
}

// The holder's network namespace as options ask: loopback up, the extra address, the send
// buffers; "ok", or why not.
std::string prepare_network(const Sandbox::Options& options, const std::string& ip) {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) return failed("cannot read the loopback");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return failed("cannot bring the loopback up");
    close(s);
    std::vector<std::string> words;
    if (options.addresses == Sandbox::outside_ipv4)
        words = {"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"};
    else if (options.addresses == Sandbox::outside_ipv6)
        words = {"ip", "-6", "addr", "add", "2001:db8::1/128", "dev", "lo", "nodad"};
    if (!words.empty()) {
        if (ip.empty()) return "no ip(8) to add an address";
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(ip.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return "ip could not add the address";
    }
    // The namespace's own setting: /proc/sys/net shows the namespace of the process that reads.
    if (options.small_send_buffers && !write_file("/proc/sys/net/ipv4/tcp_wmem", "1 1 1"))
        return failed("cannot set net.ipv4.tcp_wmem");
    return "ok";
}

}  // namespace

Sandbox::Sandbox(const Options& options) : private_files_(!options.hosts.empty()) {
    nsenter_ = first_executable({"/usr/bin/nsenter", "/bin/nsenter", "/usr/sbin/nsenter"});
    if (nsenter_.empty()) {
        error_ = "no nsenter(1) to run a program in the namespaces";
        return;
    }
    std::string ip = first_executable({"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"});
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/client-sandbox-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    if (!write_file(dir_ + "/hosts", options.hosts) ||
        !write_file(dir_ + "/nsswitch.conf", "hosts: files\n") ||
        !write_file(dir_ + "/gai.conf", "")) {
        error_ = "cannot write the private files in " + dir_;
        return;
    }
    int status[2], control[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    if (pipe2(control, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        close(status[0]);
        close(status[1]);
        return;
    }
    pid_t parent = getpid();
    holder_ = fork();
    if (holder_ == 0) {
        close(status[0]);
        close(control[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        std::string report = enter_and_prepare(dir_, options, ip) + "\n";
        if (write(status[1], report.data(), report.size()) < 0) _exit(1);
        char byte;
        while (read(control[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(status[1]);
    close(control[0]);
    control_ = control[1];
    if (holder_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        close(status[0]);
        return;
    }
    std::string report;
    pollfd p{status[0], POLLIN, 0};
    char buf[512];
    while (report.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
        ssize_t n = read(status[0], buf, sizeof buf);
        if (n <= 0) break;
        report.append(buf, static_cast<size_t>(n));
    }
    close(status[0]);
    // The mounts hold the files now: removed at once, they are left behind by no test, not
    // even one that is killed.
    remove_files();
    if (report == "ok\n") {
        ok_ = true;
    } else {
        error_ = report.empty() ? "the holder of the namespaces did not report" : report;
        if (!error_.empty() && error_.back() == '\n') error_.pop_back();
    }
}

Sandbox::~Sandbox() {
    if (control_ >= 0) close(control_);  // the holder's read sees the end and it exits
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
    remove_files();
}

void Sandbox::remove_files() {
    if (dir_.empty()) return;
    for (const char* f : {"/hosts", "/nsswitch.conf", "/gai.conf"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
    dir_.clear();
}

bool Sandbox::run_in(const std::function<void()>& fn) const {
    if (!ok_) return false;
    bool entered = false;
    std::string net = "/proc/" + std::to_string(holder_) + "/ns/net";
    std::thread t([&] {
        int fd = open(net.c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (entered) fn();
    });
    t.join();
    return entered;
}

std::unique_ptr<support::Process> Sandbox::start(const std::string& path,
                                                 const std::vector<std::string>& argv) const {
    std::vector<std::string> words = {"nsenter", "-t", std::to_string(holder_)};
    if (private_files_) words.push_back("-m");
    words.insert(words.end(), {"-n", "--", path});
    words.insert(words.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    return std::make_unique<support::Process>(nsenter_, words);
}

}  // namespace client_test

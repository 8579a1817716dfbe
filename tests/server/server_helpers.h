// Helpers that the server's tests share: reporters, waits on the log, and what /proc tells of
// the server's processes and sockets.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace server_test {

using namespace th;

// A reporter connection that has sent its name.
inline int report(const Server& srv, std::string_view name) {
    int s = tcp_connect(srv.port);
    EXPECT_GE(s, 0) << "connect";
    if (s >= 0) {
        EXPECT_TRUE(send_bytes(s, name));
    }
    return s;
}

inline size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The lines of a rate-limited kind that a server told of: those it wrote (each holding
// needle), and those its summary lines ("-- N more \"KIND\" lines suppressed") counted.
inline long limited_told(const std::string& log, const std::string& needle,
                         const std::string& kind) {
    const std::regex summary(": -- (\\d+) more \"" + kind + "\" lines suppressed\n");
    long n = static_cast<long>(occurrences(log, needle));
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stol((*it)[1]);
    return n;
}

// The "Nread" lines a server told of.
inline long nread_told(const std::string& log) {
    return limited_told(log, ": Nread\n", "Nread");
}

// The connections refused because two live workers served their name already.
inline long name_busy_told(const std::string& log) {
    return limited_told(log, ": -- Too many connections for ", "Too many connections for");
}

// The connections of peer (as the log shows it) whose connect and exit lines the peer's log
// burst left out, as its summary lines ("-- N connections of PEER not logged") told.
inline long not_logged_told(const std::string& log, const std::string& peer) {
    const std::regex summary(": -- (\\d+) connections of " +
                             std::regex_replace(peer, std::regex("[.]"), "\\.") + " not logged\n");
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stol((*it)[1]);
    return n;
}

// The words that run the server on key and port as a user of its own (the process limit
// binds only an unprivileged user), uid, under the prlimit(1) options given (none: no
// prlimit). Empty when that cannot be done here: not root, or no setpriv.
inline std::vector<std::string> as_own_user(uid_t uid, const std::vector<std::string>& limits,
                                            const std::string& key, uint16_t port) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        (!limits.empty() && access("/usr/bin/prlimit", X_OK) != 0))
        return {};
    std::vector<std::string> words;
    if (!limits.empty()) {
        words = {"/usr/bin/prlimit"};
        words.insert(words.end(), limits.begin(), limits.end());
    }
    std::string id = std::to_string(uid);
    words.insert(words.end(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                  BRELLIX_PATH, "-k", key, "-p", std::to_string(port)});
    return words;
}

// Waits until the process has logged needle n times in all.
inline bool logged(Process& p, const std::string& needle, size_t n, Millis timeout = 10s) {
    return p.wait_output(
        [&](const std::string&, const std::string& e) { return occurrences(e, needle) >= n; },
        timeout);
}

// Waits until the server has logged n connect (exit) lines in all.
inline bool connects(Server& srv, size_t n) {
    return logged(srv.proc, ":> Connect", n);
}
inline bool exits(Server& srv, size_t n) {
    return logged(srv.proc, ":> Exit", n);
}

// The pid in the last connect line for name (a name without regex metacharacters).
inline pid_t worker_pid(const Process& p, const std::string& name) {
    std::regex line("Brellix-(\\d+):> Connect -> \\[127\\.0\\.0\\.1\\] STAT= \"" + name + "\"");
    pid_t pid = -1;
    for (std::sregex_iterator it(p.err().begin(), p.err().end(), line), end; it != end; ++it)
        pid = std::stoi((*it)[1]);
    return pid;
}
inline pid_t worker_pid(const Server& srv, const std::string& name) {
    return worker_pid(srv.proc, name);
}

// The open descriptors of pid (-1 when it cannot be read); with socket_only, its sockets.
inline int open_descriptors(pid_t pid, bool socket_only = false) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return -1;
    while (dirent* d = readdir(fds)) {
        if (d->d_name[0] == '.') continue;
        char target[64] = {};
        std::string link = dir + "/" + d->d_name;
        if (!socket_only || (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                             std::string(target).rfind("socket:", 0) == 0))
            ++n;
    }
    closedir(fds);
    return n;
}
inline int open_sockets(pid_t pid) {
    return open_descriptors(pid, true);
}

// Sockets of any process whose local port is port, from /proc/net/tcp.
inline int open_sockets_on(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        unsigned local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        // TIME_WAIT (06) is left by the side that closed first, the reporter here.
        if (local_port == port && state != "06") ++n;
    }
    return n;
}

// The children of parent, from /proc (those that have ended and not been collected too).
inline std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* d = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        std::string stat = read_proc_file(std::string("/proc/") + d->d_name + "/stat");
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string state;
        pid_t ppid = -1;
        fields >> state >> ppid;
        if (ppid == parent) pids.push_back(static_cast<pid_t>(std::stoi(d->d_name)));
    }
    closedir(proc);
    return pids;
}

// Whether process pid has ended: it is gone, or a zombie that no one has collected yet.
inline bool ended(pid_t pid) {
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
           stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X';
}

// Whether the peer has closed s (or reset it): a read that does not wait returns 0 or fails
// with something other than "nothing yet".
inline bool closed_by_peer(int s) {
    char c;
    ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace server_test

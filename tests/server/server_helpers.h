// Helpers that the server's tests share: reporters, the log's lines and waits on them, and
// the words that run the server as a user of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace server_test {

using namespace support;

// A reporter connection that has sent its name.
inline int report(const Server& srv, std::string_view name) {
    int s = tcp_connect(srv.port);
    EXPECT_GE(s, 0) << "connect";
    if (s >= 0) {
        EXPECT_TRUE(send_bytes(s, name));
    }
    return s;
}

// text with every regex metacharacter escaped, so that it matches only itself.
inline std::string regex_quote(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The loopback address 127.0.0.HOST, a source of connections of its own.
inline std::string loopback(int host) {
    return "127.0.0." + std::to_string(host);
}

// The line the server with main process pid writes for a connection dropped without a name.
inline std::string nread_line(pid_t pid) {
    return "Brellix-" + std::to_string(pid) + ": Nread\n";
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

// What the log adds to a loopback peer's key, its local user: " (uid N)".
inline const std::string uid_suffix = " \\(uid (\\d+|unknown)\\)";

// The connections of peer (as the log shows it) whose connect and exit lines the peer's log
// burst left out, as its summary lines ("-- N connections of PEER not logged") told; a
// loopback peer's lines name its local user too.
inline long not_logged_told(const std::string& log, const std::string& peer) {
    const std::regex summary(": -- (\\d+) connections of " + regex_quote(peer) + "(" + uid_suffix +
                             ")? not logged\n");
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stol((*it)[1]);
    return n;
}

// The wrapper words (BrellixOptions::wrapper) that run the server as a user of its own, uid
// (the process limit binds only an unprivileged user), under the prlimit(1) options given
// (none: no prlimit). Empty when that cannot be done here: not root, or no setpriv.
inline std::vector<std::string> as_own_user(uid_t uid, const std::vector<std::string>& limits) {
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
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return words;
}

// The connect (or exit: what) lines of peer under name, as the log shows them, up to the time.
inline std::string line_of(const char* what, const std::string& peer, const std::string& name) {
    return std::string(":> ") + what + " -> [" + peer + "] STAT= \"" + name + "\" TIME: ";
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

}  // namespace server_test

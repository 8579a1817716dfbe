#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace support {
namespace {

std::string proc_path(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The fields of /proc/PID/stat after the command, which may hold any byte: state first.
std::string stat_fields(pid_t pid) {
    std::string all = read_file(proc_path(pid, "stat"));
    auto close_paren = all.rfind(')');
    if (close_paren == all.npos || close_paren + 2 >= all.size()) return {};
    return all.substr(close_paren + 2);
}

// The number after "field" at the start of a line of text, or -1.
long field_kib(const std::string& text, const std::string& field) {
    for (std::size_t at = text.find(field); at != text.npos; at = text.find(field, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            return std::strtol(text.c_str() + at + field.size(), nullptr, 10);
    return -1;
}

// The sockets in one of /proc/net/tcp and tcp6 whose local port is port, not in TIME_WAIT.
int sockets_in(const char* table, uint16_t port) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    int n = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        unsigned long local_port = std::strtoul(local.c_str() + local.find(':') + 1, nullptr, 16);
        if (local_port == port && state != "06") ++n;
    }
    return n;
}

// The children of parent found by the parent field of every process's /proc/PID/stat.
std::vector<pid_t> children_by_scan(pid_t parent) {
    std::vector<pid_t> kids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kids;
    while (dirent* d = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        auto pid = static_cast<pid_t>(std::atoi(d->d_name));
        std::istringstream fields(stat_fields(pid));
        char state = 0;
        pid_t ppid = -1;
        if (fields >> state >> ppid && ppid == parent) kids.push_back(pid);
    }
    closedir(proc);
    return kids;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t got; text.size() < (1u << 20) && (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

char process_state(pid_t pid) {
    std::string fields = stat_fields(pid);
    return fields.empty() ? 0 : fields[0];
}

bool running(pid_t pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

std::vector<pid_t> child_pids(pid_t parent) {
    // The kernel's list of each thread's children is one small read a thread, cheap enough
    // for a wait inside a measured interval; a kernel that keeps no such list leaves the scan
    // of the parent field of every process.
    std::vector<pid_t> kids;
    const std::string tasks = proc_path(parent, "task");
    DIR* threads = opendir(tasks.c_str());
    if (threads == nullptr) return kids;
    bool listed = false;
    while (dirent* t = readdir(threads)) {
        if (!std::isdigit(static_cast<unsigned char>(t->d_name[0]))) continue;
        const std::string list = tasks + "/" + t->d_name + "/children";
        if (access(list.c_str(), R_OK) != 0) continue;
        listed = true;
        std::istringstream in(read_file(list));
        for (long kid; in >> kid;) kids.push_back(static_cast<pid_t>(kid));
    }
    closedir(threads);
    return listed ? kids : children_by_scan(parent);
}

int child_count(pid_t parent) {
    return static_cast<int>(child_pids(parent).size());
}

int zombie_children(pid_t parent) {
    int n = 0;
    for (pid_t kid : child_pids(parent)) n += process_state(kid) == 'Z';
    return n;
}

int live_children(pid_t parent) {
    int n = 0;
    for (pid_t kid : child_pids(parent)) n += running(kid);
    return n;
}

int open_descriptors(pid_t pid, bool socket_only) {
    std::string dir = proc_path(pid, "fd");
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) return -1;
    int n = 0;
    while (dirent* d = readdir(fds)) {
        if (d->d_name[0] == '.') continue;
        char target[64] = {};
        std::string link = dir + "/" + d->d_name;
        if (!socket_only || (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                             std::strncmp(target, "socket:", 7) == 0))
            ++n;
    }
    closedir(fds);
    return n;
}

int open_sockets(pid_t pid) {
    return open_descriptors(pid, true);
}

int open_sockets_on(uint16_t port) {
    return sockets_in("/proc/net/tcp", port) + sockets_in("/proc/net/tcp6", port);
}

long status_kib(pid_t pid, const std::string& field) {
    return field_kib(read_file(proc_path(pid, "status")), field);
}

long smaps_rollup_kib(pid_t pid, const std::string& field) {
    return field_kib(read_file(proc_path(pid, "smaps_rollup")), field);
}

long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS:");
}

long private_dirty_kib(pid_t pid) {
    return smaps_rollup_kib(pid, "Private_Dirty:");
}

double cpu_seconds(pid_t pid) {
    std::istringstream fields(stat_fields(pid));
    std::string field;
    double utime = NAN, stime = NAN;
    // Counted from the state, field 3 of the whole line; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_ns(pid_t pid) {
    return std::atof(read_file(proc_path(pid, "schedstat")).c_str());
}

}  // namespace support

// What the exporter's benchmarks that run real servers share: processes started and ended
// by pid, free loopback ports, their CPU time and memory from /proc, and the tables they serve.
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stat_table.h"

namespace bench {

inline double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

inline void end_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline int free_port() {
    for (int tries = 0; tries < 100; ++tries) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        int port = ntohs(a.sin_port);
        if (port > 0) return port;
    }
    return -1;
}

// utime + stime of a process and all its threads, in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t close_paren = all.rfind(')');
    if (close_paren == all.npos) return NAN;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long status_kb(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The table: 300 current entries of 63-byte names. "typical": texts of 30 numbers, the
// printer's header shape; "longest": names of 0xFF bytes and texts of 250 numbers, the
// longest exposition a reporter can ask for.
enum Table { typical, longest };

inline void fill(STATtable* t, Table kind) {
    std::memset(t, 0, sizeof *t);
    for (int i = 0; i < stat_max_entries; ++i) {
        STATentry& e = t->entry[i];
        char name[80];
        if (kind == typical) {
            std::snprintf(name, sizeof name, "host%03d.service.component.subsystem.check-", i);
            std::string n(name);
            n.resize(63, 'x');
            std::memcpy(e.name, n.data(), 63);
            std::string v;
            for (int k = 0; k < 30; ++k) v += std::to_string((i * 31 + k * 17) % 1000) + " ";
            std::memcpy(e.values, v.data(), v.size());
        } else {
            std::memset(e.name, 0xff, 60);
            std::snprintf(e.name + 60, 4, "%03d", i);
            std::string v;
            while (v.size() < 499) v += "1 ";
            std::memcpy(e.values, v.data(), 499);
        }
        e.active = 1;
    }
    t->count = stat_max_entries;
}

// A web configuration in dir for the TLS runs: a certificate for 127.0.0.1 made by openssl
// and one user with a bcrypt hash of cost 10 of password. Returns its path, or "".
inline std::string web_config(const std::string& dir, const std::string& user,
                              const std::string& password) {
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -keyout server.key -out server.crt -subj /CN=localhost -days 2 "
                      "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    const char* hash = crypt_r(password.c_str(), setting, &data);
    if (hash == nullptr) return "";
    std::ofstream(dir + "/web.yml")
        << "tls_server_config:\n  cert_file: " << dir << "/server.crt\n  key_file: " << dir
        << "/server.key\nbasic_auth_users:\n  " << user << ": '" << hash << "'\n";
    return dir + "/web.yml";
}

}  // namespace bench

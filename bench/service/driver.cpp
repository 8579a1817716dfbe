#include "driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace bench {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

key_t fresh_key(key_t base, const char* program) {
    static int serial = 0;
    for (int tries = 0; tries < 10000; ++tries) {
        auto key = static_cast<key_t>(base + ((getpid() & 0xfff) << 12) + (serial++ & 0xfff));
        if (shmget(key, 0, 0) < 0 && errno == ENOENT) return key;
    }
    std::fprintf(stderr, "%s: no free segment key\n", program);
    std::exit(2);
}

bool bindable(int family, int port) {
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a4;
    }
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0;
    close(s);
    return ok;
}

int free_port(const char* program) {
    static unsigned seed = static_cast<unsigned>(getpid());
    for (int tries = 0; tries < 1000; ++tries) {
        seed = seed * 1103515245u + 12345u;
        int port = 20000 + static_cast<int>((seed >> 8) % 12000);
        if (bindable(AF_INET, port) && (bindable(AF_INET6, port) || errno == EAFNOSUPPORT))
            return port;
    }
    std::fprintf(stderr, "%s: no free port\n", program);
    std::exit(2);
}

std::string read_file(const char* path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t got; text.size() < (1u << 20) && (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(got));
    close(fd);
    return text;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    std::istringstream in(read_file(path));
    for (long k; in >> k;) kids.push_back(static_cast<pid_t>(k));
    return kids;
}

}  // namespace bench

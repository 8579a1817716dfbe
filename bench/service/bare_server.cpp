// bare_server: the baseline beside the status server in the service benchmarks. It does the
// least a server of this shape can do: an accept loop with the system's largest backlog, one
// read of the name per connection and a fork. The child then does what a worker does, on the
// segment attached once before any fork: each read's bytes go into an entry's values text,
// closed by a NUL, and the entry is marked current, until the end of the stream. A read goes
// to a buffer first and is copied once it has returned: read straight into the segment, a
// text would show complete while the read still runs (over an old NUL at the same place) and
// could still take in the next text, so that no reader could tell when one has landed.
// It listens as the server does, on one dual-stack socket [::]:port (IPv4 peers arrive as
// IPv4-mapped addresses), or on 0.0.0.0:port where the host has no IPv6. There is no name
// lookup (the entries are handed out round the table), no log, no signal handler: ended
// children are collected before each accept.
//
//   bare_server -k shmkey -p port      ("READY" on the standard error once it listens)

#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stat_table.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(2);
}

[[noreturn]] void serve(int conn, STATentry* entry) {
    char text[stat_values_size];
    for (;;) {
        ssize_t n = read(conn, text, stat_values_size - 1);
        if (n <= 0) break;
        text[n] = '\0';
        std::memcpy(entry->values, text, static_cast<size_t>(n) + 1);
        stat_store(entry->active, 1);
    }
    close(conn);
    stat_store(entry->active, 0);
    _exit(0);
}

// A socket bound to [::]:port, dual-stack, or to 0.0.0.0:port without IPv6.
int listen_on(unsigned short port) {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s >= 0) {
        int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 me{};
        me.sin6_family = AF_INET6;
        me.sin6_addr = in6addr_any;
        me.sin6_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) return s;
        if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) fail("bind");
        close(s);
    } else if (errno != EAFNOSUPPORT) {
        fail("socket");
    }
    s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) fail("socket");
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    me.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) fail("bind");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int key = -1;
    int port = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-k") == 0) key = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "-p") == 0) port = std::atoi(argv[i + 1]);
    }
    if (key == -1 || port < 0) {
        std::fprintf(stderr, "usage: bare_server -k shmkey -p port\n");
        return 2;
    }
    int id = shmget(key, stat_table_size, IPC_CREAT | stat_shm_mode);
    if (id < 0) fail("shmget");
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) fail("shmat");
    auto* table = static_cast<STATtable*>(at);
    std::memset(table, 0, stat_table_size);

    int listener = listen_on(static_cast<unsigned short>(port));
    if (listen(listener, SOMAXCONN) < 0) fail("listen");
    std::fputs("READY\n", stderr);
    std::fflush(stderr);

    unsigned next = 0;
    char name[101];
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail("accept");
        }
        ssize_t n = read(conn, name, 100);
        if (n <= 0) {
            close(conn);
            continue;
        }
        size_t len = strnlen(name, static_cast<size_t>(n));
        if (len >= stat_name_size) len = stat_name_size - 1;
        STATentry* entry = &table->entry[next % stat_max_entries];
        ++next;
        std::memcpy(entry->name, name, len);
        entry->name[len] = '\0';
        stat_store(table->count, static_cast<int32_t>(next < 300 ? next : 300));
        stat_store(entry->active, 0);
        if (fork() == 0) {
            close(listener);
            serve(conn, entry);
        }
        close(conn);
    }
}

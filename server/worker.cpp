#include "worker.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"

namespace {

constexpr int values_read_size = 499;  // every read after the name is one values text

// One read of at most n bytes; a NUL is stored behind what was read, so buf holds n + 1.
ssize_t Nread(int s, char* buf, int n) {
    ssize_t got = read(s, buf, static_cast<size_t>(n));
    if (got >= 0) buf[got] = '\0';
    return got;
}

// Stores a values text of n bytes: `active` 0, then the text's bytes, its closing NUL and
// `active` 1, each ordered after the ones before it, so that a reader that sees the entry
// current before and after its copy has read a whole text that its reporter sent.
void store_values(STATentry* entry, const char* text, size_t n) {
    // `active` 0 first: a reader that sees the entry current both before and after its copy
    // then knows that no store of this text fell within the copy, unless all of it did. The
    // release fence keeps `active` 0 ahead of every store after it, the text's bytes copied
    // at full speed among them (byte-wise release stores cost the worker 15 times as much).
    stat_store(entry->active, 0);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(entry->values, text, n);
    std::atomic_ref<char>(entry->values[n]).store('\0', std::memory_order_release);
    stat_store(entry->active, 1);
}

void log_line(const char* what, in_addr peer, const char* name, size_t len) {
    Line line;
    line.add_prefix();
    line.add(":> ");
    line.add(what);
    line.add(" -> [");
    add_ipv4(line, peer);
    line.add("] STAT= \"");
    add_escaped(line, name, len);
    line.add("\" TIME: ");
    add_ctime(line, std::time(nullptr));
    line.write_out();
}

// The connection worker: stores each values text of the connection in entry and marks it
// current, until the reporter closes or the connection breaks, or until the entry no longer
// holds name (a server started again under the key emptied the table or handed the entry to
// another name): then it leaves the entry as it is.
void Brellix(int conn, in_addr peer, STATentry* entry, const char* name) {
    size_t len = std::strlen(name);
    log_line("Connect", peer, name, len);
    // Read into a buffer of our own: the final read (end of stream or an error) must not
    // empty the values text that the entry keeps after the reporter has gone.
    char text[values_read_size + 1];
    for (;;) {
        ssize_t n = Nread(conn, text, values_read_size);
        if (n <= 0 || !holds_name(entry, name, len)) break;
        store_values(entry, text, static_cast<size_t>(n));
    }
    close(conn);
    if (holds_name(entry, name, len)) stat_store(entry->active, 0);
    log_line("Exit", peer, name, len);
}

}  // namespace

bool holds_name(const STATentry* entry, const char* name, size_t len) {
    return strnlen(entry->name, stat_name_size) == len && std::memcmp(entry->name, name, len) == 0;
}

void serve(int conn, STATentry* entry, const char* name) {
    close_range(3, static_cast<unsigned>(conn) - 1, 0);
    close_range(static_cast<unsigned>(conn) + 1, ~0U, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) < 0) err("getpeername");
    Brellix(conn, peer.sin_addr, entry, name);
    std::exit(0);
}

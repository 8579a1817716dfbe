// Brellix: the status server. The main process registers each reporter's STAT name in the
// status table and forks one worker per connection; the worker stores every values text that
// arrives in the STAT's entry and marks the entry current while the reporter stays connected.
//
//   Brellix -k shmkey [-p port]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "stat_table.h"

namespace {

constexpr unsigned short default_port = 5001;
constexpr int name_read_size = 100;    // the first read on a connection is the STAT name
constexpr int values_read_size = 499;  // every later read is one values text
constexpr unsigned bind_retry_seconds = 30;
// A connection that sends no name within this time is dropped, so that one silent reporter
// cannot hold back the registration of every reporter behind it.
constexpr int name_read_timeout_ms = 5000;

// The sockets are read by the SIGTERM handler, hence sig_atomic_t; -1 means not open.
volatile sig_atomic_t fd = -1;      // the listening socket
volatile sig_atomic_t fd_cmd = -1;  // the connection last accepted; a worker's own connection
sockaddr_in sinme;                  // the listening address
sockaddr_in frominet;               // the peer of the connection last accepted

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s -k shmkey [-p port (5001 default)]\n", prog);
    std::exit(-2);
}

// Writes one log line "Brellix-<pid>: <text>" to the standard error stream, flushed.
void mes(const char* text) {
    std::fprintf(stderr, "Brellix-%d: %s\n", static_cast<int>(getpid()), text);
    std::fflush(stderr);
}

// Reports a failed system call (the perror line, then " errno= N") and ends the process.
[[noreturn]] void err(const char* text) {
    int saved = errno;
    std::perror(text);
    std::fprintf(stderr, " errno= %d\n", saved);
    std::fflush(stderr);
    std::exit(-2);
}

// One read of at most n bytes; a NUL is stored behind what was read, so buf holds n + 1.
ssize_t Nread(int s, char* buf, int n) {
    ssize_t got = read(s, buf, static_cast<size_t>(n));
    if (got >= 0) buf[got] = '\0';
    return got;
}

// atoi as the C library defines it, (int)strtol, without its undefined overflow.
int to_int(const char* word) {
    return static_cast<int>(std::strtol(word, nullptr, 10));
}

// Copies text to at and returns the end of the copy; async-signal-safe.
char* append(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Writes the decimal digits of n (not negative) to at and returns their end; async-signal-safe.
char* append_decimal(char* at, unsigned n) {
    char digits[16];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return append(at, std::string_view(first, static_cast<size_t>(digits + sizeof digits - first)));
}

void sigpipe(int) {}

// Collects every child that has ended: one SIGCHLD may stand for several.
void sigchld(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Logs the SIGTERM line with write(2) (stdio is not safe here), closes the sockets, ends.
void sigterm(int) {
    char line[64];
    char* end = append(line, "Brellix-");
    end = append_decimal(end, static_cast<unsigned>(getpid()));
    end = append(end, ": *** EXIT: got SIGTERM! ***\n");
    ssize_t ignored = write(2, line, static_cast<size_t>(end - line));
    (void)ignored;
    if (fd_cmd != -1) close(fd_cmd);
    if (fd != -1) close(fd);
    _exit(0);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// Closes the connection last accepted and forgets it, so that sigterm never closes it twice.
void drop_connection() {
    int s = fd_cmd;
    fd_cmd = -1;
    close(s);
}

// Waits until s has bytes (or its end) to read, at most timeout_ms; signals do not shorten it.
bool wait_readable(int s, int timeout_ms) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= timeout_ms) return false;
        timeout_ms -= static_cast<int>(spent);
        start = now;
    }
}

// The text of a name field: its length up to the NUL, never past the field.
size_t field_length(const char* field) {
    return strnlen(field, stat_name_size);
}

// Finds the entry whose name equals the text name[0..len) among all 300 entries, or -1.
int find_entry(STATtable* table, const char* name, size_t len) {
    for (int i = 0; i < stat_max_entries; ++i) {
        const char* field = table->entry[i].name;
        if (field_length(field) == len && std::memcmp(field, name, len) == 0) return i;
    }
    return -1;
}

// Writes name[0..len) to at so that no byte of it can forge or break a log line: bytes below
// 0x20, 0x7F, the backslash and the double quote are escaped (\n, \t, \\, \", else \xNN);
// every other byte, printable ASCII and bytes from 0x80 on, is written as it is. at holds
// 4 * len + 1 bytes; the text written is closed by a NUL.
void escape_name(char* at, const char* name, size_t len) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; ++i) {
        auto b = static_cast<unsigned char>(name[i]);
        if (b == '\n' || b == '\t') {
            *at++ = '\\';
            *at++ = b == '\n' ? 'n' : 't';
        } else if (b == '\\' || b == '"') {
            *at++ = '\\';
            *at++ = static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            *at++ = '\\';
            *at++ = 'x';
            *at++ = hex[b >> 4];
            *at++ = hex[b & 15];
        } else {
            *at++ = static_cast<char>(b);
        }
    }
    *at = '\0';
}

void log_line(const char* what, const char* peer, const char* name, size_t len) {
    char shown[4 * stat_name_size + 1];
    escape_name(shown, name, len);
    std::time_t now = std::time(nullptr);
    std::fprintf(stderr, "Brellix-%d:> %s -> [%s] STAT= \"%s\" TIME: %s",
                 static_cast<int>(getpid()), what, peer, shown, std::ctime(&now));
    std::fflush(stderr);
}

// Whether the entry still holds name[0..len), the name its worker was registered with; read
// within the field, whatever another process wrote there.
bool holds_name(const STATentry* entry, const char* name, size_t len) {
    return strnlen(entry->name, stat_name_size) == len && std::memcmp(entry->name, name, len) == 0;
}

// Stores a values text of n bytes: its bytes, then its closing NUL, then `active` 1, each
// store ordered after the ones before it, so that a reader that sees the entry current sees
// the whole text.
void store_values(STATentry* entry, const char* text, size_t n) {
    std::memcpy(entry->values, text, n);
    std::atomic_ref<char>(entry->values[n]).store('\0', std::memory_order_release);
    stat_store(entry->active, 1);
}

// The connection worker: stores each values text of the connection in entry and marks it
// current, until the reporter closes or the connection breaks, or until the entry no longer
// holds name (a server started again under the key emptied the table or handed the entry to
// another name): then it leaves the entry as it is.
void Brellix(int conn, const char* peer, STATentry* entry, const char* name) {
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
    fd_cmd = -1;
    close(conn);
    if (holds_name(entry, name, len)) stat_store(entry->active, 0);
    log_line("Exit", peer, name, len);
}

// Runs in the child after the fork: serves the connection in fd_cmd with the entry.
[[noreturn]] void serve(STATentry* entry, const char* name) {
    // The listening socket belongs to the main process: a worker that outlives it must not
    // keep the port from a server started again.
    int listener = fd;
    fd = -1;
    close(listener);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd_cmd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) err("getpeername");
    Brellix(fd_cmd, inet_ntoa(peer.sin_addr), entry, name);
    std::exit(0);
}

// Registers the name read on fd_cmd and forks its worker; the main process returns. The
// connection is closed when the name is empty or the table has no room for a new name. A new
// name's entry gets the name, then `active` 0, then `count` raised: a reader never sees a
// counted entry without its name.
void register_connection(STATtable* table, char* name) {
    size_t len = strnlen(name, name_read_size);
    if (len == 0) {
        mes("-- Empty STAT name, connection closed");
        drop_connection();
        return;
    }
    if (len >= stat_name_size) len = stat_name_size - 1;  // a longer name keeps its first 63
    name[len] = '\0';
    int index = find_entry(table, name, len);
    int32_t count = -1;
    if (index < 0) {
        // The segment is writable by every local user: a count outside the table refuses
        // new names rather than write outside it.
        count = stat_load(table->count);
        if (count < 0 || count >= stat_max_entries) {
            std::fprintf(stderr, "### Sorry, cannot listen more than: %d STAT(s)\n",
                         stat_max_entries);
            drop_connection();
            return;
        }
        index = count;
    }
    STATentry* entry = &table->entry[index];
    std::memcpy(entry->name, name, len + 1);
    stat_store(entry->active, 0);
    if (count >= 0) stat_store(table->count, count + 1);
    if (fork() == 0) serve(entry, name);
    drop_connection();
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "Brellix";
    unsigned short port = default_port;
    int key = -1;
    for (int i = 1; i < argc; i += 2) {
        bool is_port = std::strcmp(argv[i], "-p") == 0;
        bool is_key = std::strcmp(argv[i], "-k") == 0;
        if ((!is_port && !is_key) || i + 1 >= argc) Usage(prog);
        if (is_port) port = static_cast<unsigned short>(to_int(argv[i + 1]));
        if (is_key) key = to_int(argv[i + 1]);
    }
    if (key == -1) Usage(prog);

    sinme.sin_family = AF_INET;
    sinme.sin_addr.s_addr = htonl(INADDR_ANY);
    sinme.sin_port = htons(port);
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) err("socket");
        if (bind(s, reinterpret_cast<sockaddr*>(&sinme), sizeof sinme) == 0) {
            fd = s;
            break;
        }
        close(s);
        mes("-- Bind Error, will try again...");
        sleep(bind_retry_seconds);
    }

    install(SIGPIPE, sigpipe, SA_RESTART);
    install(SIGCHLD, sigchld, SA_RESTART | SA_NOCLDSTOP);
    install(SIGTERM, sigterm, 0);

    // The largest backlog: reporters that connect together wait in the queue instead of
    // having their connection attempts dropped and retried a second later.
    listen(fd, SOMAXCONN);

    STATtable* table = stat_table_attach(static_cast<key_t>(key));
    if (table == nullptr) {
        close(fd);
        std::exit(-2);
    }
    std::memset(table, 0, stat_table_size);
    mes("*** READY! ***");

    char name[name_read_size + 1];
    for (;;) {
        socklen_t len = sizeof frominet;
        int s = accept(fd, reinterpret_cast<sockaddr*>(&frominet), &len);
        if (s < 0) {
            // A connection reset while it waited in the queue is that reporter's failure,
            // not the server's.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            err("accept");
        }
        fd_cmd = s;
        if (!wait_readable(fd_cmd, name_read_timeout_ms) ||
            Nread(fd_cmd, name, name_read_size) <= 0) {
            mes("Nread");
            drop_connection();
            continue;
        }
        register_connection(table, name);
    }
}

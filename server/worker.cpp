#include "worker.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "address.h"
#include "clock.h"
#include "log.h"
#include "run.h"
#include "serving.h"
#include "stat_entry.h"

namespace {

// One read of at most n bytes; a NUL is stored behind what was read, so buf holds n + 1.
ssize_t Nread(int s, char* buf, int n) {
    ssize_t got = read(s, buf, static_cast<size_t>(n));
    if (got >= 0) buf[got] = '\0';
    return got;
}

// How long a worker waits in a read before it looks at its entry's name again: a server
// started again empties the table, and an old worker that finds its name gone then resets its
// connection within this time, not only at its reporter's next text, so that the reporter's
// next write fails and its supervisor starts it again a report period sooner.
constexpr time_t name_check_seconds = 1;

// A worker's connection is always this descriptor, so that its SIGTERM handler finds it.
constexpr int worker_conn = 3;

// Set by SIGTERM: the worker ends as if its reporter had closed, and logs the SIGTERM line.
volatile sig_atomic_t got_sigterm = 0;

// Async-signal-safe: shutting the connection's reading side makes the worker's read return
// the end of the stream, whether it waits in it now or is about to.
void sigterm_worker(int) {
    got_sigterm = 1;
    shutdown(worker_conn, SHUT_RD);
}

// Closes the connection with a reset rather than a FIN, so that the reporter's very next
// write fails and its supervisor starts it again at once.
void close_with_reset(int conn) {
    linger reset{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);
}

// Logs that the entry's currency ended because no text came within the silence limit.
void log_silence(const char* name, size_t len, int64_t silence_ms) {
    Line line;
    line.add("-- STAT \"");
    add_escaped(line, name, len);
    line.add("\" silent for ");
    line.add_decimal(static_cast<long>(silence_ms / 1000));
    line.add(" s, no longer current");
    mes(line);
}

// Why a worker stops serving.
enum class End { reporter, sigterm, name_gone, displaced, later_run };

// The connection worker: stores each values text of the connection in its entry and marks it
// current, until the reporter closes or the connection breaks (or SIGTERM). It stops without
// touching the entry, and resets the connection, when the entry no longer holds name (a
// server started again under the key emptied the table or handed the entry to another name),
// when a later run of the server has stamped the segment, or when the main process displaced
// it (silent past the limit while a newcomer needed its place, or its rights revoked). While
// it waits, it ends the entry's currency once no worker of it has stored within silence_ms.
void Brellix(int conn, const in6_addr& peer, int w, STATtable* table, int index, const char* name,
             bool quiet, int64_t silence_ms) {
    STATentry* entry = &table->entry[index];
    size_t len = std::strlen(name);
    if (!quiet) log_connection("Connect", peer, name, len);
    // Read into a buffer of our own: the final read (end of stream or an error) must not
    // empty the values text that the entry keeps after the reporter has gone.
    char text[stat_values_read_size + 1];
    End end = End::reporter;
    for (;;) {
        ssize_t n = Nread(conn, text, stat_values_read_size);
        if (got_sigterm) {
            end = End::sigterm;
            break;
        }
        // A read that waited name_check_seconds for nothing only looks at the name again.
        bool waited = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n == 0 || (n < 0 && !waited)) break;
        if (!run_is_current()) {
            end = End::later_run;
            break;
        }
        if (!serving_counted(w)) {
            end = End::displaced;
            break;
        }
        if (!stat_entry_holds_name(entry, name, len)) {
            end = End::name_gone;
            break;
        }
        int64_t now = now_ms();
        if (waited) {
            if (serving_silence(index, entry, silence_ms, now) && !quiet)
                log_silence(name, len, silence_ms);
            continue;
        }
        if (!serving_stored(w, now)) {
            end = End::displaced;
            break;
        }
        stat_entry_store_values(entry, text, static_cast<size_t>(n));
    }
    bool reset = end == End::name_gone || end == End::displaced || end == End::later_run;
    if (reset) {
        close_with_reset(conn);
    } else {
        close(conn);
    }
    // A later run's entry is not this worker's to clear; a displaced one is counted out.
    if (end != End::later_run) serving_end(w, table, name);
    if (end == End::sigterm) {
        Line line;
        line.add_prefix();
        line.add(": *** EXIT: got SIGTERM! ***\n");
        line.write_out();
        return;
    }
    if (!quiet) log_connection("Exit", peer, name, len);
}

}  // namespace

void log_connection(const char* what, const in6_addr& peer, const char* name, size_t len) {
    Line line;
    line.add_prefix();
    line.add(":> ");
    line.add(what);
    line.add(" -> [");
    add_address(line, peer);
    line.add("] STAT= \"");
    add_escaped(line, name, len);
    line.add("\" TIME: ");
    add_ctime(line, std::time(nullptr));
    line.write_out();
}

void serve(int conn, int w, STATtable* table, int index, const char* name, bool quiet,
           int64_t silence_ms) {
    close_range(3, static_cast<unsigned>(conn) - 1, 0);
    close_range(static_cast<unsigned>(conn) + 1, ~0U, 0);
    if (conn != worker_conn) {
        if (dup2(conn, worker_conn) < 0) err("dup2");
        close(conn);
    }
    struct sigaction sa {};
    sa.sa_handler = sigterm_worker;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(worker_conn, reinterpret_cast<sockaddr*>(&peer), &len) < 0) err("getpeername");
    timeval check{name_check_seconds, 0};
    // Without its timeout a worker would never look at its name again while its reporter is
    // silent: no worker serves without one.
    if (setsockopt(worker_conn, SOL_SOCKET, SO_RCVTIMEO, &check, sizeof check) < 0)
        err("setsockopt SO_RCVTIMEO");
    Brellix(worker_conn, canonical_address(peer), w, table, index, name, quiet, silence_ms);
    std::exit(0);
}

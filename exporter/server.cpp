#include "server.h"

#include <microhttpd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "board.h"
#include "gzip.h"

namespace {

constexpr const char* prog = "stat_exporter";

// Everything below runs on the one thread of serve's loop, the library's callbacks included.

ExpositionOptions exposition_options;
std::size_t budget;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- the reading that the responses are made of

// The reading of the last request, and a number that changes whenever its bytes do: the
// requests that read the same bytes are served the same bodies. 170 kB each, kept here.
ScrapeSource source;
STATtable reading;
bool reading_present = false;
unsigned long generation = 0;  // 0: no reading yet

const STATtable* take_reading() {
    const STATtable* t = scrape_table(&source);
    bool present = t != nullptr;
    if (generation == 0 || present != reading_present ||
        (present && std::memcmp(t, &reading, sizeof reading) != 0)) {
        ++generation;
        if (present) std::memcpy(&reading, t, sizeof reading);
        reading_present = present;
    }
    return reading_present ? &reading : nullptr;
}

// ---- bodies, shared by every connection that sends them

enum Kind { metrics, board, json, kinds };

std::size_t format(Kind kind, const STATtable* table, char* out) {
    switch (kind) {
        case metrics:
            return format_exposition(table, exposition_options, out);
        case board:
            return format_board(table, out);
        default:
            return format_table_json(table, out);
    }
}

// A body and its bytes, freed by the library once the last connection that sends it is done
// and the cache has let it go.
struct Body {
    char* data;
    std::size_t len;
};
std::size_t live_bytes = 0;  // of every Body not yet freed

void free_body(void* cls) {
    auto* b = static_cast<Body*>(cls);
    live_bytes -= b->len;
    delete[] b->data;
    delete b;
}

// The latest response of each kind and encoding, with the generation it was made of.
struct Cached {
    MHD_Response* response = nullptr;
    const Body* body = nullptr;
    unsigned long generation = 0;
};
Cached cache[kinds][2];  // [kind][gzip]

MHD_Response* make_response(Kind kind, bool gzip, char* data, std::size_t len, Body** body) {
    auto* b = new (std::nothrow) Body{data, len};
    *body = b;
    if (b == nullptr) {
        delete[] data;
        return nullptr;
    }
    live_bytes += len;
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(len, data, &free_body, b);
    if (r == nullptr) {
        free_body(b);
        return nullptr;
    }
    static const char* const types[kinds] = {exposition_content_type, "text/html; charset=utf-8",
                                             "application/json"};
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, types[kind]);
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (gzip) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (kind == board) {
        MHD_add_response_header(r, "Content-Security-Policy", board_content_security_policy);
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    }
    return r;
}

void keep(Cached& c, MHD_Response* r, const Body* body, unsigned long gen) {
    if (c.response != nullptr) MHD_destroy_response(c.response);  // connections keep theirs
    c.response = r;
    c.body = body;
    c.generation = gen;
}

// The response of kind for the current reading (table), made at most once per reading. When
// a new body would pass the budget, the latest one made, of an older reading, is served
// instead; null when there is none.
MHD_Response* response_for(Kind kind, bool gzip, const STATtable* table) {
    Cached& c = cache[kind][gzip];
    if (c.response != nullptr && c.generation == generation) return c.response;
    char* data;
    std::size_t len;
    if (!gzip) {
        len = format(kind, table, nullptr);
        if (live_bytes + len > budget) return c.response;
        data = new (std::nothrow) char[len];
        if (data == nullptr) return c.response;
        format(kind, table, data);
    } else {
        if (response_for(kind, false, table) == nullptr) return c.response;
        const Cached& plain = cache[kind][false];
        if (plain.generation != generation) return c.response;  // over the budget
        data = gzip_body(plain.body->data, plain.body->len, &len);
        if (data == nullptr) return c.response;
        if (live_bytes + len > budget) {
            delete[] data;
            return c.response;
        }
    }
    Body* body;
    MHD_Response* r = make_response(kind, gzip, data, len, &body);
    if (r == nullptr) return c.response;
    keep(c, r, body, generation);
    return r;
}

// ---- requests

// Whether an Accept-Encoding value accepts gzip: a gzip, x-gzip or * coding whose q is not 0.
bool accepts_gzip(const char* value) {
    if (value == nullptr) return false;
    std::string_view v = value;
    bool any = false, gzip = false, gzip_named = false;
    while (!v.empty()) {
        std::size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        v = comma == v.npos ? std::string_view() : v.substr(comma + 1);
        std::size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
        bool zero = false;
        if (semi != item.npos) {
            std::string_view params = item.substr(semi + 1);
            std::size_t q = params.find("q=");
            if (q == params.npos) q = params.find("Q=");
            if (q != params.npos) {
                std::string_view qv = params.substr(q + 2);
                std::size_t k = 0;
                bool nonzero = false;
                while (k < qv.size() && (qv[k] == '0' || qv[k] == '.')) ++k;
                if (k < qv.size() && qv[k] >= '1' && qv[k] <= '9') nonzero = true;
                zero = !nonzero;
            }
        }
        auto is = [&](std::string_view name) {
            if (coding.size() != name.size()) return false;
            for (std::size_t i = 0; i < name.size(); ++i)
                if ((coding[i] | 0x20) != name[i]) return false;
            return true;
        };
        if (is("gzip") || is("x-gzip")) {
            gzip_named = true;
            gzip = !zero;
        } else if (coding == "*") {
            any = !zero;
        }
    }
    return gzip_named ? gzip : any;
}

MHD_Result reply_text(MHD_Connection* c, unsigned status, std::string_view body,
                      const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE)
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

MHD_Response* stylesheet;  // made once

// The request handler. A path the exporter does not serve is 404 whatever the method; a path
// it serves answers GET and HEAD (the library sends no body for HEAD) and 405 to the rest.
MHD_Result answer(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, std::size_t* upload_size, void** request) {
    // The first call comes with the headers; answer once any body has passed (it is not read).
    static int seen;
    if (*request == nullptr) {
        *request = &seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    std::string_view path = url;
    Kind kind;
    bool css = false;
    if (path == "/metrics")
        kind = metrics;
    else if (path == "/")
        kind = board;
    else if (path == "/table.json")
        kind = json;
    else if (path == "/board.css")
        kind = board, css = true;
    else
        return reply_text(c, MHD_HTTP_NOT_FOUND, "not found\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
    if (css) return MHD_queue_response(c, MHD_HTTP_OK, stylesheet);
    bool gzip = accepts_gzip(
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    MHD_Response* r = response_for(kind, gzip, take_reading());
    if (r == nullptr) return reply_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "busy\n");
    return MHD_queue_response(c, MHD_HTTP_OK, r);
}

// ---- the library's messages

// Writes the library's messages to the standard error, at most one a second: a flood of
// refused connections must not become a flood of lines, nor wait on a slow reader of them.
__attribute__((format(printf, 2, 0))) void log_message(void*, const char* fmt, va_list ap) {
    static double last = -10;
    static long held_back = 0;
    double t = now();
    if (t - last < 1.0) {
        ++held_back;
        return;
    }
    last = t;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    std::size_t n = std::strlen(line);
    while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (held_back > 0)
        std::fprintf(stderr, "%s: %s (and %ld more since the last message)\n", prog, line,
                     held_back);
    else
        std::fprintf(stderr, "%s: %s\n", prog, line);
    held_back = 0;
}

// ---- connections and their deadline

struct Conn {
    int fd;
    double deadline;
    bool shut = false;
    Conn* prev = nullptr;
    Conn* next = nullptr;
};
Conn* conns = nullptr;

void on_connection(void*, MHD_Connection* c, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* k = new (std::nothrow)
            Conn{info != nullptr ? info->connect_fd : -1, now() + request_deadline_seconds};
        if (k == nullptr) return;
        k->next = conns;
        if (conns != nullptr) conns->prev = k;
        conns = k;
        *socket_context = k;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context != nullptr) {
        auto* k = static_cast<Conn*>(*socket_context);
        if (k->prev != nullptr) k->prev->next = k->next;
        if (k->next != nullptr) k->next->prev = k->prev;
        if (conns == k) conns = k->next;
        delete k;
        *socket_context = nullptr;
    }
}

// A request done: the connection's next one has the whole deadline.
void on_completed(void*, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    static_cast<Conn*>(info->socket_context)->deadline = now() + request_deadline_seconds;
}

// Shuts down every connection past its deadline, which makes the library close it at its next
// turn; returns the seconds until the next deadline (at most 1).
double enforce_deadlines() {
    double t = now(), next = 1.0;
    for (Conn* k = conns; k != nullptr; k = k->next) {
        if (k->shut || k->fd < 0) continue;
        if (k->deadline <= t) {
            shutdown(k->fd, SHUT_RDWR);
            k->shut = true;
        } else if (k->deadline - t < next) {
            next = k->deadline - t;
        }
    }
    return next;
}

}  // namespace

int serve(const ServeConfig& cfg) {
    exposition_options = cfg.exposition;
    budget = response_budget(cfg.exposition);
    source.key = cfg.key;

    // SIGINT and SIGTERM are taken by a signalfd in the loop: no handler runs.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &stop, SFD_CLOEXEC);

    stylesheet = MHD_create_response_from_buffer(
        board_css.size(), const_cast<char*>(board_css.data()), MHD_RESPMEM_PERSISTENT);
    if (stylesheet != nullptr) {
        MHD_add_response_header(stylesheet, MHD_HTTP_HEADER_CONTENT_TYPE,
                                "text/css; charset=utf-8");
        MHD_add_response_header(stylesheet, "X-Content-Type-Options", "nosniff");
    }

    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &answer, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, &log_message, nullptr, MHD_OPTION_SOCK_ADDR, &cfg.address,
        MHD_OPTION_CONNECTION_LIMIT, connection_limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
        MHD_OPTION_END);
    const MHD_DaemonInfo* info =
        d != nullptr ? MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (d == nullptr || info == nullptr || sfd < 0 || ep < 0 || stylesheet == nullptr) {
        std::fprintf(stderr, "%s: cannot listen on %s\n", prog, cfg.listen);
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = info->epoll_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, info->epoll_fd, &ev);
    ev.data.fd = sfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);
    std::fprintf(stderr, "%s: listening on %s\n", prog, cfg.listen);
    std::fflush(stderr);

    for (;;) {
        MHD_run(d);
        double next = enforce_deadlines();
        int wait_ms = static_cast<int>(next * 1000) + 1;
        MHD_UNSIGNED_LONG_LONG mhd_ms;
        if (MHD_get_timeout(d, &mhd_ms) == MHD_YES && mhd_ms < static_cast<unsigned>(wait_ms))
            wait_ms = static_cast<int>(mhd_ms);
        epoll_event got[2];
        int n = epoll_wait(ep, got, 2, wait_ms);
        bool stop_now = false;
        for (int i = 0; i < n; ++i) stop_now = stop_now || got[i].data.fd == sfd;
        if (stop_now) break;
    }
    MHD_stop_daemon(d);
    for (auto& kind : cache)
        for (Cached& c : kind) keep(c, nullptr, nullptr, 0);
    MHD_destroy_response(stylesheet);
    scrape_release(&source);
    close(ep);
    close(sfd);
    return 0;
}

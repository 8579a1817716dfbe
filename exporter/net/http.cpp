#include "http.h"

#include <microhttpd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "auth.h"
#include "client_reads.h"
#include "connections.h"
#include "endings.h"
#include "monotonic.h"
#include "responses.h"

// Each connection waits for one check at most: every request that needs one can wait.
static_assert(auth_queue_max >= connection_limit);

namespace {

constexpr const char* prog = "stat_exporter";

// Everything below runs on the one thread of serve_http's loop, the library's callbacks included.

// The configuration in force: new connections take its TLS state, requests its users.
std::shared_ptr<TlsState> current_tls;
std::shared_ptr<const AuthUsers> current_users;
std::vector<std::string> current_excluded_paths;  // served without authentication
TlsWatch tls_watch;  // the files of current_tls, for a renewal on disk

// ---- requests

// What the exporter keeps of one request, from its request line to its end.
struct Request {
    MHD_Connection* connection = nullptr;
    bool nul_in_target = false;  // %00 in its target: no path the exporter serves
    bool headers_seen = false;
    std::optional<AuthVerdict> verdict;  // of its credentials, once checked
    std::string user, password;
    std::shared_ptr<const AuthUsers> users;  // that the check was made against
};

// Requests suspended while their credentials are checked, so that the loop can resume them
// all when it stops.
std::vector<Request*> suspended;

// The library hands the raw request target here before it decodes it: a NUL decoded from it
// would cut the path short and serve the page before it.
void* request_began(void*, const char* target, MHD_Connection* c) {
    if (Conn* k = conn_of(c)) {
        k->request_seen = true;
        ++k->requests_begun;  // counted even when it cannot be served, to match the gate's
    }
    auto* r = new (std::nothrow) Request;
    if (r == nullptr) return nullptr;
    r->connection = c;
    for (const char* p = target; *p != '\0' && *p != '?'; ++p)
        if (p[0] == '%' && p[1] == '0' && p[2] == '0') r->nul_in_target = true;
    return r;
}

MHD_Result reply(MHD_Connection* c, Fixed which) {
    MHD_Response* r = fixed_reply(which);
    return r != nullptr ? MHD_queue_response(c, fixed_status(which), r) : MHD_NO;
}

Fixed refusal_reply(Refusal why) {
    switch (why) {
        case Refusal::not_implemented:
            return not_implemented;
        case Refusal::head_too_large:
            return head_too_large;
        case Refusal::version_unsupported:
            return version_unsupported;
        default:
            return bad_request;
    }
}

void credentials_checked(void* tag, AuthVerdict verdict) {
    auto* r = static_cast<Request*>(tag);
    r->verdict = verdict;
    // Remembered only while the users in force hold the hash they were accepted against.
    const std::string* hash = auth_hash_of(*r->users, r->user);
    const std::string* now_hash =
        current_users != nullptr ? auth_hash_of(*current_users, r->user) : nullptr;
    if (verdict == AuthVerdict::accepted && hash != nullptr && now_hash != nullptr &&
        *hash == *now_hash)
        auth_remember(r->user, r->password, *hash, monotonic_seconds());
    // A failure is remembered only against the reading it was checked against.
    if (verdict == AuthVerdict::refused && r->users == current_users)
        auth_remember_failure(r->user, r->password, monotonic_seconds());
    r->password.assign(r->password.size(), '\0');
    std::erase(suspended, r);
    MHD_resume_connection(r->connection);
}

// Checks the request's credentials against the users in force. Returns the reply to queue
// now (unauthorized, or busy when no check can wait), or fixed_count when the request may be
// served; with *suspend set a bcrypt check is queued and the request waits for it.
int authenticate(MHD_Connection* c, Request* r, bool* suspend) {
    if (current_users == nullptr || r->verdict == AuthVerdict::accepted) return fixed_count;
    if (r->verdict == AuthVerdict::refused) return unauthorized;
    if (r->verdict == AuthVerdict::busy) return busy;
    const char* value = nullptr;
    std::size_t value_len = 0;
    static constexpr std::string_view name = MHD_HTTP_HEADER_AUTHORIZATION;
    if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, name.data(), name.size(), &value,
                                      &value_len) != MHD_YES ||
        value == nullptr || !basic_credentials({value, value_len}, &r->user, &r->password))
        return unauthorized;
    // bcrypt reads a C string: behind a NUL it would see the password cut short.
    if (r->password.find('\0') != std::string::npos) return unauthorized;
    if (auth_cached(r->user, r->password, monotonic_seconds())) {
        r->verdict = AuthVerdict::accepted;
        return fixed_count;
    }
    if (auth_failed_recently(r->user, r->password, monotonic_seconds())) return unauthorized;
    r->users = current_users;
    Conn* k = conn_of(c);
    // Let in beyond its client's share, which its client's checks fill (connections.h).
    if (k != nullptr && k->over_share) return busy;
    if (!auth_submit(current_users, k != nullptr ? k->key : ClientKey{}, r->user, r->password, r))
        return busy;
    *suspend = true;
    return busy;
}

// The request handler. A path the exporter does not serve is 404 whatever the method; a path
// it serves answers GET and HEAD (the library sends no body for HEAD) and 405 to the rest.
MHD_Result answer(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, std::size_t* upload_size, void** request) {
    auto* r = static_cast<Request*>(*request);
    Conn* k = conn_of(c);
    if (r == nullptr || k == nullptr) return MHD_NO;
    // The first call comes with the headers, which the gate has checked (request_gate.h); the
    // library is handed no body.
    if (!r->headers_seen) {
        r->headers_seen = true;
        k->busy = true;
        if (Refusal why = conn_refusal(k); why != Refusal::none)
            return reply(c, refusal_reply(why));
        if (r->nul_in_target) return reply(c, bad_request);
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (k->session != nullptr && !client_acceptable(*k->tls, k->session))
        return MHD_NO;  // a client certificate that does not verify: the connection goes
    bool suspend = false;
    bool excluded = false;
    for (const std::string& p : current_excluded_paths) excluded = excluded || p == url;
    int refusal = excluded ? fixed_count : authenticate(c, r, &suspend);
    if (suspend) {
        suspended.push_back(r);
        MHD_suspend_connection(c);
        return MHD_YES;
    }
    if (refusal != fixed_count) return reply(c, static_cast<Fixed>(refusal));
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
        return reply(c, not_found);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(c, not_allowed);
    if (css) return reply(c, stylesheet);
    bool gzip = accepts_gzip(
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    MHD_Response* body = response_now(kind, gzip);
    if (body == nullptr) return reply(c, busy);
    return MHD_queue_response(c, MHD_HTTP_OK, body);
}

void request_ended(void*, MHD_Connection* c, void** request, MHD_RequestTerminationCode) {
    if (auto* r = static_cast<Request*>(*request)) r->password.assign(r->password.size(), '\0');
    delete static_cast<Request*>(*request);
    *request = nullptr;
    if (Conn* k = conn_of(c)) conn_request_done(k);
}

// ---- connections

void on_connection(void*, MHD_Connection* c, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // A renewed certificate is served from the next handshake on.
        if (current_tls != nullptr) {
            std::string why;
            if (auto renewed = renewed_tls(*current_tls, monotonic_seconds(), &tls_watch, &why)) {
                current_tls = renewed;
                std::fprintf(stderr, "%s: the certificate files changed and are read again\n",
                             prog);
            } else if (!why.empty()) {
                std::fprintf(stderr,
                             "%s: the certificate files changed but do not load: %s; the "
                             "running certificate stays\n",
                             prog, why.c_str());
            }
        }
        Conn* k = conn_opened(c, current_tls);
        *socket_context = k;
        if (k == nullptr) {
            // Out of memory: a connection without an account, and so without a gate, goes.
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (fd != nullptr) shutdown(fd->connect_fd, SHUT_RDWR);
            return;
        }
        // The handshake has not begun: the session takes the configuration in force now.
        if (k->session != nullptr && !apply_tls(*k->tls, k->session)) k->deadline = 0;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context != nullptr) {
        conn_closed(static_cast<Conn*>(*socket_context));
        *socket_context = nullptr;
    }
}

// ---- the library's messages

// Whether a message of the library tells of a client that went: one that closed or reset its
// connection before its TLS handshake was done (the library's message then is that of any
// failed handshake), before its request was complete, or before its answer was sent, such as
// a scraper that gives up at its timeout. No fault of the exporter's and nothing to act on.
bool client_went(std::string_view fmt) {
    if (fmt.starts_with("Error: received handshake message out of context"))
        return client_left_in_handshake();
    return fmt.starts_with("Failed to send ") ||
           fmt.starts_with("Connection was closed by remote side") ||
           fmt.starts_with("Connection socket is closed when reading request");
}

// Writes the library's messages to the standard error, at most one a second: a flood of
// refused connections must not become a flood of lines, nor wait on a slow reader of them.
__attribute__((format(printf, 2, 0))) void log_message(void*, const char* fmt, va_list ap) {
    static double last = -10;
    static long held_back = 0;
    if (client_went(fmt)) return;
    double t = monotonic_seconds();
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

// ---- the daemons, one per listening address

MHD_Daemon* start_daemon(int listen_fd, const TlsState* tls) {
    unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    std::vector<MHD_OptionItem> o = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&log_message), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
        // The exporter's own account holds the limits; the library's are a backstop for
        // the connections shut down for room and not yet closed.
        {MHD_OPTION_CONNECTION_LIMIT, 2 * connection_limit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(connection_memory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&on_connection), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&request_ended), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&request_began), nullptr},
    };
    if (tls != nullptr) {
        flags |= MHD_USE_TLS;
        o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->cert_pem.c_str())});
        o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key_pem.c_str())});
        o.push_back(
            {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls->settings.priority.c_str())});
    }
    o.push_back({MHD_OPTION_END, 0, nullptr});
    return MHD_start_daemon(flags, 0, &admit_client, nullptr, &answer, nullptr, MHD_OPTION_ARRAY,
                            o.data(), MHD_OPTION_END);
}

// ---- the configuration read again

void log_warnings(const WebConfig& config) {
    for (const std::string& w : config.warnings)
        std::fprintf(stderr, "%s: warning: %s\n", prog, w.c_str());
}

void reload(const std::string& path, bool plain_basic_auth) {
    WebSetup next;
    std::string why = load_web_setup(path, plain_basic_auth, &next);
    if (why.empty() && (next.tls != nullptr) != (current_tls != nullptr))
        why = "TLS cannot be turned on or off while running: restart the exporter";
    if (why.empty() && !responses_set_headers(next.config.headers)) why = "out of memory";
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s; the running configuration stays\n", prog, path.c_str(),
                     why.c_str());
        return;
    }
    log_warnings(next.config);
    current_tls = next.tls;
    tls_watch = TlsWatch();
    current_users = make_auth_users(next.config.users);
    current_excluded_paths = next.config.auth_excluded_paths;
    // The credentials accepted against hashes the file leaves as they were stay remembered.
    auth_keep_unchanged(current_users.get());
    std::fprintf(stderr, "%s: %s read again\n", prog, path.c_str());
}

// ---- the service from start to end

// What the service holds while it runs.
struct Serving {
    int signal_fd = -1;  // SIGINT, SIGTERM and, with a web configuration, SIGHUP
    int epoll_fd = -1;   // the daemons', the signals' and the finished checks' descriptors
    std::vector<MHD_Daemon*> daemons;
};

void watch(int epoll_fd, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// Takes the signals, puts the configuration in force and starts the responses and the
// checks of credentials; false, its message written, when it cannot.
bool start_serving(const ServeConfig& cfg, Serving* s) {
    bool web = !cfg.web_config_path.empty();
    // SIGINT and SIGTERM, and SIGHUP with a web configuration, are taken by a signalfd in the
    // loop: no handler runs.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    if (web) sigaddset(&taken, SIGHUP);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    signal(SIGPIPE, SIG_IGN);
    s->signal_fd = signalfd(-1, &taken, SFD_CLOEXEC);
    client_reads_serving_thread();
    s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);

    current_tls = cfg.web.tls;
    current_users = make_auth_users(cfg.web.config.users);
    current_excluded_paths = cfg.web.config.auth_excluded_paths;
    log_warnings(cfg.web.config);
    if (current_users != nullptr && current_tls == nullptr)
        std::fprintf(stderr,
                     "%s: warning: basic authentication over plain HTTP: the passwords cross "
                     "the network in clear\n",
                     prog);
    if (s->signal_fd < 0 || s->epoll_fd < 0 || !responses_start(cfg.key, cfg.exposition) ||
        !responses_set_headers(cfg.web.config.headers) || !auth_start()) {
        std::fprintf(stderr, "%s: cannot start: %s\n", prog, std::strerror(errno));
        return false;
    }
    if (!conn_start_owner_lookup())
        std::fprintf(stderr,
                     "%s: warning: socket diagnostics: %s: local users of loopback connections "
                     "are not told apart\n",
                     prog, std::strerror(errno));
    watch(s->epoll_fd, s->signal_fd);
    watch(s->epoll_fd, auth_ready_fd());
    return true;
}

// Starts a daemon on every address of cfg.listen and writes the addresses it listens on;
// false, its message written, at the first it cannot listen on. An optional address that
// cannot be opened is passed over.
bool start_daemons(const ServeConfig& cfg, Serving* s) {
    std::vector<const ListenAddress*> listening;
    for (const ListenAddress& a : cfg.listen) {
        int fd = open_listener(a);
        if (fd < 0 && a.optional) continue;  // the default's ::1 on a host without IPv6
        MHD_Daemon* d = fd >= 0 ? start_daemon(fd, current_tls.get()) : nullptr;
        const MHD_DaemonInfo* info =
            d != nullptr ? MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
        if (info == nullptr) {
            std::fprintf(stderr, "%s: cannot listen on %s: %s\n", prog, a.text.c_str(),
                         fd < 0 ? std::strerror(errno) : "the HTTP library refuses");
            if (d != nullptr) MHD_stop_daemon(d);
            if (fd >= 0 && d == nullptr) close(fd);
            return false;
        }
        s->daemons.push_back(d);
        listening.push_back(&a);
        watch(s->epoll_fd, info->epoll_fd);
    }
    for (const ListenAddress* a : listening)
        std::fprintf(stderr, "%s: listening on %s%s\n", prog, a->text.c_str(),
                     current_tls != nullptr ? " (TLS)" : "");
    std::fflush(stderr);
    return true;
}

// Serves until SIGINT or SIGTERM; reads the web configuration again on SIGHUP.
void serve_until_ended(const ServeConfig& cfg, const Serving& s) {
    for (;;) {
        conn_release_retired();
        auth_expire();
        client_left_in_handshake();  // of a handshake whose failure the library did not tell
        for (MHD_Daemon* d : s.daemons) MHD_run(d);
        double next = enforce_deadlines();
        int wait_ms = static_cast<int>(next * 1000) + 1;
        for (MHD_Daemon* d : s.daemons) {
            MHD_UNSIGNED_LONG_LONG mhd_ms;
            if (MHD_get_timeout(d, &mhd_ms) == MHD_YES && mhd_ms < static_cast<unsigned>(wait_ms))
                wait_ms = static_cast<int>(mhd_ms);
        }
        epoll_event got[8];
        int n = epoll_wait(s.epoll_fd, got, 8, wait_ms);
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            if (got[i].data.fd == auth_ready_fd()) auth_collect(&credentials_checked);
            if (got[i].data.fd != s.signal_fd) continue;
            signalfd_siginfo si;
            if (read(s.signal_fd, &si, sizeof si) != sizeof si) continue;
            if (si.ssi_signo == SIGHUP) {
                reload(cfg.web_config_path, cfg.plain_basic_auth);
            } else if (!stop) {
                write_ending_signal(static_cast<int>(si.ssi_signo));
                stop = true;
            }
        }
        if (stop) return;
    }
}

// Ends the checks, answers the requests that waited for them, stops the daemons and lets go
// of what start_serving took.
void stop_serving(Serving* s) {
    // Suspended requests must be resumed before their daemon stops; they are refused.
    auth_stop();
    for (Request* r : suspended) {
        r->verdict = AuthVerdict::refused;
        MHD_resume_connection(r->connection);
    }
    suspended.clear();
    for (MHD_Daemon* d : s->daemons) MHD_run(d);
    for (MHD_Daemon* d : s->daemons) MHD_stop_daemon(d);
    s->daemons.clear();
    conn_release_retired();
    conn_stop_owner_lookup();
    responses_stop();
    current_tls = nullptr;
    current_users = nullptr;
    close(s->epoll_fd);
    close(s->signal_fd);
}

}  // namespace

std::string load_web_setup(const std::string& path, bool plain_basic_auth, WebSetup* out) {
    std::string why = read_web_config(path, &out->config, plain_basic_auth);
    if (why.empty() && out->config.tls.enabled) out->tls = load_tls(out->config.tls, &why);
    return why.empty() ? why : path + ": " + why;
}

int serve_http(const ServeConfig& cfg) {
    Serving s;
    if (!start_serving(cfg, &s)) return 1;
    bool listening = start_daemons(cfg, &s);
    if (listening) serve_until_ended(cfg, s);
    stop_serving(&s);
    return listening ? 0 : 1;
}

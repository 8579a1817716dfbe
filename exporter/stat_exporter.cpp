// stat_exporter: publishes the status table to Prometheus. Attaches the segment under the
// given key read-only at every scrape and answers GET /metrics with the table in the text
// exposition format; --once writes one exposition to the standard output instead.
//
//   stat_exporter -k shmkey [--listen ADDR:PORT] [--once]

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exposition.h"

namespace {

constexpr const char* prog = "stat_exporter";
constexpr const char* default_listen = "127.0.0.1:5002";

// Every callback of the daemon runs on its one internal thread, so the scrape state needs no
// lock. Its reading of the table is 170 kB, kept here rather than on a stack.
ScrapeSource source;

constexpr std::string_view index_page =
    "<html><head><title>stat_exporter</title></head><body><a href=\"/metrics\">Metrics</a>"
    "</body></html>\n";

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: %s -k shmkey [--listen ADDR:PORT] [--once]\n", prog);
    std::exit(2);
}

// A whole word in decimal, with an optional minus sign, within [lo, hi].
bool parse_long(const char* word, long lo, long hi, long* value) {
    if (*word == '\0' || *word == '+' || *word == ' ') return false;
    char* end;
    errno = 0;
    long v = std::strtol(word, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// "A.B.C.D:PORT", an IPv4 address in dotted form and a port from 1 to 65535.
bool parse_listen(const std::string& word, sockaddr_in* sin) {
    std::size_t colon = word.rfind(':');
    if (colon == word.npos) return false;
    std::string host = word.substr(0, colon);
    long port;
    if (!parse_long(word.c_str() + colon + 1, 1, 65535, &port)) return false;
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1;
}

MHD_Result reply(MHD_Connection* c, unsigned status, const char* type, std::string_view body,
                 const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

void free_exposition(void* buf) {
    delete[] static_cast<char*>(buf);
}

MHD_Result reply_metrics(MHD_Connection* c) {
    std::size_t len;
    char* buf = scrape_exposition(&source, &len);
    if (buf == nullptr)
        return reply(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
                     "out of memory\n");
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback(len, buf, free_exposition);
    if (r == nullptr) {
        delete[] buf;
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, exposition_content_type);
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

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
    bool metrics = std::strcmp(url, "/metrics") == 0;
    if (!metrics && std::strcmp(url, "/") != 0)
        return reply(c, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                     "method not allowed\n", "GET, HEAD");
    if (!metrics) return reply(c, MHD_HTTP_OK, "text/html; charset=utf-8", index_page);
    return reply_metrics(c);
}

int run_once() {
    std::size_t len;
    char* buf = scrape_exposition(&source, &len);
    if (buf == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", prog);
        return 1;
    }
    bool ok = std::fwrite(buf, 1, len, stdout) == len;
    ok = std::fflush(stdout) == 0 && ok;
    delete[] buf;
    scrape_release(&source);
    if (!ok) {
        std::fprintf(stderr, "%s: standard output: %s\n", prog, std::strerror(errno));
        return 1;
    }
    return 0;
}

int run_server(const sockaddr_in& sin, const char* listen) {
    // SIGINT and SIGTERM are blocked before the daemon's thread starts, which inherits the
    // mask, and taken here by sigwait: no handler runs beside the library.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &answer, nullptr, MHD_OPTION_SOCK_ADDR, &sin, MHD_OPTION_CONNECTION_LIMIT, 64u,
        MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (d == nullptr) {
        std::fprintf(stderr, "%s: cannot listen on %s\n", prog, listen);
        return 1;
    }
    std::fprintf(stderr, "%s: listening on %s\n", prog, listen);
    std::fflush(stderr);
    int sig;
    while (sigwait(&stop, &sig) != 0) {
    }
    MHD_stop_daemon(d);
    scrape_release(&source);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long key = 0;
    bool have_key = false, once = false;
    std::string listen = default_listen;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-k" && i + 1 < argc) {
            // Key 0 is IPC_PRIVATE, which names no shared segment.
            if (!parse_long(argv[++i], INT_MIN, INT_MAX, &key) || key == 0) usage();
            have_key = true;
        } else if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (a == "--once") {
            once = true;
        } else {
            usage();
        }
    }
    if (!have_key) usage();
    sockaddr_in sin;
    if (!parse_listen(listen, &sin)) usage();
    source.key = static_cast<key_t>(key);
    return once ? run_once() : run_server(sin, listen.c_str());
}

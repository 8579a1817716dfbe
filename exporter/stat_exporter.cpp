// stat_exporter: publishes the status table to Prometheus and as a status board. Attaches the
// segment under the given key read-only at every request and answers GET /metrics with the
// table in the text exposition format, GET / with the board and GET /table.json with the same
// as JSON; --once writes one exposition to the standard output instead.
//
//   stat_exporter -k shmkey [--listen ADDR:PORT] [--values-label] [--once]

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exposition.h"
#include "server.h"

namespace {

constexpr const char* prog = "stat_exporter";
constexpr const char* default_listen = "127.0.0.1:5002";

// Its reading of the table is 170 kB, kept here rather than on a stack.
ScrapeSource source;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: %s -k shmkey [--listen ADDR:PORT] [--values-label] [--once]\n",
                 prog);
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

int run_once(const ExpositionOptions& opt) {
    std::size_t len;
    char* buf = scrape_exposition(&source, opt, &len);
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

}  // namespace

int main(int argc, char** argv) {
    long key = 0;
    bool have_key = false, once = false;
    ExpositionOptions opt;
    std::string listen = default_listen;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-k" && i + 1 < argc) {
            // Key 0 is IPC_PRIVATE, which names no shared segment.
            if (!parse_long(argv[++i], INT_MIN, INT_MAX, &key) || key == 0) usage();
            have_key = true;
        } else if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (a == "--values-label") {
            opt.values_label = true;
        } else if (a == "--once") {
            once = true;
        } else {
            usage();
        }
    }
    if (!have_key) usage();
    ServeConfig cfg{};
    if (!parse_listen(listen, &cfg.address)) usage();
    source.key = static_cast<key_t>(key);
    if (once) return run_once(opt);
    cfg.listen = listen.c_str();
    cfg.key = static_cast<key_t>(key);
    cfg.exposition = opt;
    return serve(cfg);
}

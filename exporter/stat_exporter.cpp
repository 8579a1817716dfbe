// stat_exporter: publishes the status table to Prometheus and as a status board. Attaches the
// segment under the given key read-only at every request and answers GET /metrics with the
// table in the text exposition format, GET / with the board and GET /table.json with the same
// as JSON; --once writes one exposition to the standard output instead.
//
//   stat_exporter -k shmkey [--listen ADDR:PORT]... [--web.config.file FILE]
//                 [--web.basic-auth-without-tls] [--values-label] [--once]

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "endings.h"
#include "exposition.h"
#include "scrape.h"
#include "http.h"

namespace {

constexpr const char* prog = "stat_exporter";
constexpr unsigned default_port = 5002;

// Its reading of the table is 170 kB, kept here rather than on a stack.
ScrapeSource source;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s -k shmkey [--listen ADDR:PORT]... [--web.config.file FILE] "
                 "[--web.basic-auth-without-tls] [--values-label] [--once]\n",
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
    write_a_line_at_every_end();
    long key = 0;
    bool have_key = false, once = false;
    ExpositionOptions opt;
    ServeConfig cfg{};
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-k" && i + 1 < argc) {
            // Key 0 is IPC_PRIVATE, which names no shared segment.
            if (!parse_long(argv[++i], INT_MIN, INT_MAX, &key) || key == 0) usage();
            have_key = true;
        } else if (a == "--listen" && i + 1 < argc) {
            std::string why;
            if (!parse_listen(argv[++i], &cfg.listen, &why)) {
                std::fprintf(stderr, "%s: --listen %s\n", prog, why.c_str());
                usage();
            }
        } else if (a == "--web.config.file" && i + 1 < argc) {
            cfg.web_config_path = argv[++i];
            if (cfg.web_config_path.empty()) usage();
        } else if (a == "--web.basic-auth-without-tls") {
            cfg.plain_basic_auth = true;
        } else if (a == "--values-label") {
            opt.values_label = true;
        } else if (a == "--once") {
            once = true;
        } else {
            usage();
        }
    }
    if (!have_key) usage();
    source.key = static_cast<key_t>(key);
    if (once) return run_once(opt);
    if (cfg.listen.empty()) cfg.listen = default_listen(default_port);
    if (!cfg.web_config_path.empty()) {
        std::string why = load_web_setup(cfg.web_config_path, cfg.plain_basic_auth, &cfg.web);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
            return 2;
        }
    }
    cfg.key = static_cast<key_t>(key);
    cfg.exposition = opt;
    return serve_http(cfg);
}

// The exporter's figure: the time of one scrape of a full table.

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "figures.h"
#include "report.h"

using namespace std::chrono_literals;
using support::now_seconds;

namespace service_bench {
namespace {

// One scrape over loopback: GET /metrics, the whole answer read to its end; with gzip it asks
// for a compressed answer as Prometheus does (bare_scrape answers plain all the same). The
// time in µs, or NaN unless the answer is a 200. Not http_client::request: the time is of an
// HTTP/1.1 request as a scraper sends it, read in 64 KiB reads with nothing parsed, where
// that client asks in HTTP/1.0, polls before each 4 KiB read and parses the answer.
double scrape_once(uint16_t port, bool gzip = false) {
    double t0 = now_seconds();
    int c = support::connect_loopback(AF_INET, port, true);
    if (c < 0) return failed;
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (gzip ? "Accept-Encoding: gzip\r\n" : "") +
                                "Connection: close\r\n\r\n";
    bool ok = support::send_bytes(c, request);
    std::string answer;
    char buf[1 << 16];
    for (int reads = 0; ok && reads < 100000; ++reads) {
        ssize_t got = read(c, buf, sizeof buf);
        if (got <= 0) break;
        answer.append(buf, static_cast<size_t>(got));
    }
    double t1 = now_seconds();
    close(c);
    return ok && answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") != std::string::npos
               ? (t1 - t0) * 1e6
               : failed;
}

}  // namespace

// The exporter (or bare_scrape) over a table of 300 current entries of the longest texts, one
// of which changes before every scrape (the exporter serves an unchanged table's body again).
double scrape(Kind kind, int samples, bool gzip) {
    key_t key = support::unused_key();
    int id = -1;
    STATtable* table = full_table(key, stat_max_entries, &id);
    if (table == nullptr) return failed;
    uint16_t port = port_for_server();
    std::vector<std::string> argv =
        kind == project
            ? std::vector<std::string>{opt.exporter, "-k", std::to_string(key), "--listen",
                                       "127.0.0.1:" + std::to_string(port)}
            : std::vector<std::string>{opt.bare_scrape, std::to_string(key), std::to_string(port)};
    pid_t pid = start_program(argv, -1, -1);
    double result = failed;
    // Ready once a scrape is answered.
    if (pid > 0 && support::poll_until([&] { return !std::isnan(scrape_once(port)); }, 10s)) {
        std::vector<double> t;
        for (int k = 0; k < samples; ++k) {
            table->entry[0].values[0] = static_cast<char>('1' + k % 9);
            t.push_back(scrape_once(port, gzip));
        }
        if (std::none_of(t.begin(), t.end(), [](double x) { return std::isnan(x); }))
            result = median(t);
    }
    if (pid > 0) end_program(pid);
    drop_table(table, id);
    return result;
}

}  // namespace service_bench

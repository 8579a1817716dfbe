// bench_fleet: what one Prometheus server spends on a fleet of stat_exporters. Starts N
// exporters of full typical tables (texts changing all the time, as reporters send them),
// with --tls all of them under one web configuration of TLS and basic authentication, and a
// real Prometheus scraping them every interval; after a warm-up it measures, over a window,
// Prometheus's CPU, resident memory, series in its head block and samples appended a second,
// and the exporters' CPU per scrape. The figures size a sharded fleet (see docs/fleet.md).
//
//   bench_fleet [--exporter PATH] [--prometheus PATH] [--exporters N] [--interval S]
//               [--seconds S] [--tls]
//
// It ends every process it starts by pid, and removes its segment and its directory.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "exporter_bench.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_bench;
using support::cpu_seconds;
using support::now_seconds;

std::string exporter_path = STAT_EXPORTER_PATH;
std::string prometheus_path = "/usr/bin/prometheus";
int exporters = 20;
double interval = 1.0, window = 30.0;
bool tls = false;

// GET path on 127.0.0.1:port; the body of a 200, or "".
std::string http_get(uint16_t port, const std::string& path) {
    http_client::Reply reply = http_client::request(port, "GET", path);
    return reply.ok && reply.status == 200 ? reply.body : "";
}

// The sum of the samples of metric in Prometheus's own exposition, or NAN when it has none.
double own_metric(uint16_t port, const std::string& metric) {
    std::istringstream lines(http_get(port, "/metrics"));
    double sum = 0;
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, metric.size(), metric) != 0 || line.size() <= metric.size()) continue;
        char next = line[metric.size()];
        if (next != ' ' && next != '{') continue;
        sum += std::atof(line.c_str() + line.rfind(' ') + 1);
        any = true;
    }
    return any ? sum : NAN;
}

// The first value of an instant query, or NAN.
double query(uint16_t port, const std::string& promql) {
    std::string q;
    for (unsigned char c : promql) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        q += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : hex;
    }
    std::string body = http_get(port, "/api/v1/query?query=" + q);
    static const std::regex first(R"re("value":\[[0-9.e+-]+,"([^"]*)"\])re");
    std::smatch m;
    return std::regex_search(body, m, first) ? std::atof(m[1].str().c_str()) : NAN;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--exporter" && i + 1 < argc)
            exporter_path = argv[++i];
        else if (a == "--prometheus" && i + 1 < argc)
            prometheus_path = argv[++i];
        else if (a == "--exporters" && i + 1 < argc)
            exporters = std::atoi(argv[++i]);
        else if (a == "--interval" && i + 1 < argc)
            interval = std::atof(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            window = std::atof(argv[++i]);
        else if (a == "--tls")
            tls = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_fleet [--exporter PATH] [--prometheus PATH] "
                         "[--exporters N] [--interval S] [--seconds S] [--tls]\n");
            return 2;
        }
    }
    if (access(prometheus_path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_fleet: no prometheus at %s\n", prometheus_path.c_str());
        return 2;
    }
    char dir_template[] = "/tmp/bench_fleet.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    std::string dir = dir_template;
    std::string web = tls ? web_config(dir, "prometheus", "fleet password") : "";
    if (tls && web.empty()) return 2;

    key_t key = 0x5e200000 + (getpid() & 0xffff);
    int id = shmget(key, stat_table_size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return 2;
    auto* table = static_cast<STATtable*>(shmat(id, nullptr, 0));
    fill(table, typical);
    // Reporters: a new text for 30 entries every 100 ms, each entry every second.
    std::atomic<bool> stop{false};
    std::thread reporters([&] {
        for (long k = 0; !stop; ++k) {
            for (int i = 0; i < 30; ++i)
                table->entry[(k * 30 + i) % 300].values[0] = static_cast<char>('1' + k % 9);
            usleep(100000);
        }
    });

    std::vector<pid_t> pids;
    std::string targets;
    for (int i = 0; i < exporters; ++i) {
        uint16_t port = support::free_port();
        std::vector<std::string> args{exporter_path, "-k", std::to_string(key), "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        if (tls) args.insert(args.end(), {"--web.config.file", web});
        pids.push_back(support::spawn(exporter_path, args));
        targets += (i ? ", '" : "'") + std::string("127.0.0.1:") + std::to_string(port) + "'";
    }
    char iv[32];
    std::snprintf(iv, sizeof iv, "%gs", interval);
    std::string scrape = "  - job_name: stat\n";
    if (tls)
        scrape += "    scheme: https\n    tls_config:\n      ca_file: " + dir +
                  "/server.crt\n    basic_auth:\n      username: prometheus\n"
                  "      password: 'fleet password'\n";
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: " << iv << "\n  scrape_timeout: " << iv
        << "\nscrape_configs:\n"
        << scrape << "    static_configs:\n      - targets: [" << targets << "]\n";
    uint16_t prom_port = support::free_port();
    pid_t prom = support::spawn(prometheus_path,
                                {prometheus_path, "--config.file=" + dir + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
    bool ready =
        support::poll_until([&] { return !http_get(prom_port, "/-/ready").empty(); }, 60s, 100ms);
    int status = ready ? 0 : 1;
    if (ready) {
        // Warm-up: the first scrapes make every series.
        usleep(static_cast<useconds_t>((5 * interval + 5) * 1e6));
        double p0 = cpu_seconds(prom), e0 = 0, t0 = now_seconds();
        for (pid_t p : pids) e0 += cpu_seconds(p);
        const std::string scrapes_total = "prometheus_target_interval_length_seconds_count",
                          samples_total = "prometheus_tsdb_head_samples_appended_total";
        double scrapes0 = own_metric(prom_port, scrapes_total);
        double samples0 = own_metric(prom_port, samples_total);
        usleep(static_cast<useconds_t>(window * 1e6));
        double wall = now_seconds() - t0, prom_cpu = cpu_seconds(prom) - p0, exp_cpu = -e0;
        for (pid_t p : pids) exp_cpu += cpu_seconds(p);
        double scrapes = own_metric(prom_port, scrapes_total) - scrapes0;
        double samples = (own_metric(prom_port, samples_total) - samples0) / wall;
        double series = own_metric(prom_port, "prometheus_tsdb_head_series");
        double up = query(prom_port, "sum(up)");
        double rss = static_cast<double>(support::status_kib(prom, "VmRSS:")) / 1024;
        std::printf(
            "%d exporters%s every %g s, %.0f s window: %g up, %.0f series in the head, "
            "%.0f samples/s\n",
            exporters, tls ? " over TLS with basic auth" : "", interval, wall, up, series, samples);
        std::printf(
            "prometheus: %.2f CPUs, %.0f MB RSS, %.1f us CPU per sample, %.0f bytes RSS "
            "per series\n",
            prom_cpu / wall, rss, prom_cpu / wall / samples * 1e6, rss * 1048576 / series);
        std::printf("exporters: %.2f ms CPU per scrape (%.0f scrapes)\n", exp_cpu * 1e3 / scrapes,
                    scrapes);
        if (up != exporters) status = 1;
    }
    support::end_process(prom, 2s);
    for (pid_t p : pids) support::end_process(p, 2s);
    stop = true;
    reporters.join();
    shmdt(table);
    shmctl(id, IPC_RMID, nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
    return status;
}

// bench_crowd: scrapes beside a crowd. N loopback addresses each hold 8 connections to the
// exporter (its limit per address) that never send a request, and open a new one as soon as
// one is closed; beside them one scraper from another address asks for /metrics once a
// second, waiting at most 10 s for each answer. Reports, per N, the scrapes answered within
// the run and the slowest and median times to the answer. With --tls the exporter serves
// TLS (a certificate made by openssl) and the crowd's connections are handshakes that never
// begin.
//
//   bench_crowd [--exporter PATH] [--seconds S] [--tls] [N...]   (N: 16 32 64 by default)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tls_client.h"

namespace {

using namespace std::chrono_literals;
using support::now_seconds;

std::string exporter_path = STAT_EXPORTER_PATH;
double run_seconds = 30;
bool tls = false;

// One GET /metrics from 127.0.0.2 within 10 s; the seconds to its whole answer, or -1.
double scrape(uint16_t port) {
    double t0 = now_seconds();
    int status = 0;
    std::string body;
    if (tls) {
        tls_client::Reply r = tls_client::get(port, "/metrics", "", "127.0.0.2", 10);
        status = r.status;
        body = std::move(r.body);
    } else {
        http_client::Reply r = http_client::request(port, "GET", "/metrics", "", "", "127.0.0.2");
        status = r.status;
        body = std::move(r.body);
    }
    bool ok = status == 200 && body.find("stat_table_present") != body.npos;
    return ok ? now_seconds() - t0 : -1;
}

void run(int addresses, uint16_t port) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> crowd;
    for (int a = 0; a < addresses; ++a)
        crowd.emplace_back([&, a] {
            std::string source =
                "127.0." + std::to_string(10 + a / 200) + "." + std::to_string(a % 200 + 1);
            std::deque<int> held;
            while (!stop) {
                for (auto it = held.begin(); it != held.end();) {
                    if (support::closed_by_peer(*it)) {
                        close(*it);
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                while (held.size() < 8 && !stop) {
                    int s = support::tcp_connect_from(source.c_str(), port);
                    if (s < 0) break;
                    held.push_back(s);
                }
                usleep(2000);
            }
            for (int s : held) close(s);
        });
    usleep(500000);  // the crowd takes its places
    std::vector<double> times;
    int asked = 0;
    double t0 = now_seconds();
    while (now_seconds() - t0 < run_seconds) {
        double start = now_seconds();
        ++asked;
        double t = scrape(port);
        if (t >= 0) times.push_back(t);
        double rest = 1.0 - (now_seconds() - start);
        if (rest > 0) usleep(static_cast<useconds_t>(rest * 1e6));
    }
    stop = true;
    for (auto& t : crowd) t.join();
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("| %d x 8 | %d of %d | - | - |\n", addresses, 0, asked);
    } else {
        std::printf("| %d x 8 | %zu of %d | %.3f | %.3f |\n", addresses, times.size(), asked,
                    times[times.size() / 2], times.back());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--exporter" && i + 1 < argc)
            exporter_path = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            run_seconds = std::atof(argv[++i]);
        else if (a == "--tls")
            tls = true;
        else if (std::atoi(a.c_str()) > 0)
            sizes.push_back(std::atoi(a.c_str()));
        else {
            std::fprintf(stderr,
                         "usage: bench_crowd [--exporter PATH] [--seconds S] [--tls] [N...]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {16, 32, 64};
    signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/bench_crowd.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    std::string dir = dir_template;
    std::vector<std::string> extra;
    if (tls) {
        std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -keyout k.pem -out c.pem -subj /CN=localhost -days 2 "
                          ">/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return 2;
        std::ofstream(dir + "/web.yml") << "tls_server_config:\n  cert_file: " << dir
                                        << "/c.pem\n  key_file: " << dir << "/k.pem\n";
        extra = {"--web.config.file", dir + "/web.yml"};
    }
    std::printf("%s, %s, one scrape a second for %.0f s beside the crowd:\n\n",
                exporter_path.c_str(), tls ? "TLS" : "plain HTTP", run_seconds);
    std::printf(
        "| crowd (addresses x connections) | scrapes answered | median s | slowest s |\n"
        "|---|---|---|---|\n");
    for (int n : sizes) {
        uint16_t port = support::free_port();
        std::vector<std::string> args{exporter_path, "-k", "1", "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t exp = support::spawn(exporter_path, args);
        usleep(300000);
        run(n, port);
        support::end_process(exp, 2s);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}

// What the tests of the real stat_exporter share: a running exporter on a free loopback port,
// its scrapes read by the strict reader and by promtool, and segment helpers.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "connections.h"
#include "harness.h"
#include "http_client.h"
#include "responses.h"
#include "table_fill.h"
#include "text_format.h"

namespace exporter_fixture {

using namespace std::chrono_literals;

inline const std::string exposition_type = "text/plain; version=0.0.4; charset=utf-8";

using support::TempDir;

inline bool have_promtool() {
    return !std::string(PROMTOOL_PATH).empty();
}

// promtool check metrics on an exposition: "" when it accepts it with nothing to say, else
// what it said. Without promtool "" (the strict reader still runs).
inline std::string promtool_verdict(const std::string& exposition) {
    if (!have_promtool()) return "";
    TempDir dir;
    std::string file = dir.write("metrics.txt", exposition);
    support::Process check(
        "/bin/sh", {"sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < '" + file + "'"});
    int status;
    if (!check.wait_exit(60s, &status)) return "promtool did not end";
    std::string said = check.out() + check.err();
    if (!support::exited_with(status, 0)) return "promtool failed: " + said;
    return said;
}

// Reads an exposition with the strict reader and promtool; a fault fails the test.
inline text_format::Exposition checked(const std::string& body) {
    text_format::Exposition ex;
    EXPECT_EQ(text_format::parse(body, &ex), "") << body.substr(0, 4096);
    EXPECT_EQ(promtool_verdict(body), "");
    return ex;
}

// A running exporter for a key, on a free loopback port, ready when its listening line is out.
struct Exporter {
    uint16_t port;
    support::Process proc;
    explicit Exporter(const support::ShmKey& key, const std::vector<std::string>& extra = {})
        : port(support::free_port()), proc(STAT_EXPORTER_PATH, argv(key, port, extra)) {
        if (!proc.wait_stderr("listening on", 10s))
            ADD_FAILURE() << "exporter not listening; stderr: " << proc.err();
    }
    static std::vector<std::string> argv(const support::ShmKey& key, uint16_t port,
                                         const std::vector<std::string>& extra) {
        std::vector<std::string> a{"stat_exporter", "-k", key.str(), "--listen",
                                   "127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    http_client::Reply get(const std::string& path = "/metrics", const std::string& headers = "",
                           const char* source = nullptr) {
        return http_client::request(port, "GET", path, "", headers, source);
    }
    // The exposition of one scrape, read by the strict reader and promtool (a fault fails the
    // test).
    text_format::Exposition scrape() {
        http_client::Reply r = get();
        EXPECT_EQ(r.status, 200);
        return checked(r.body);
    }
    // The exporter's resident memory now, in kB (VmRSS), or -1.
    long rss_kb() const { return support::rss_kib(proc.pid()); }
};

// Seconds since t0 on the monotonic clock, for figures and deadlines.
inline double seconds_since(support::Clock::time_point t0) {
    return std::chrono::duration<double>(support::Clock::now() - t0).count();
}

// The value of the sample of metric whose name label is name ("" for no name label), or
// "absent".
inline std::string value(const text_format::Exposition& ex, const std::string& metric,
                         const std::string& name = "", const std::string& extra_key = "",
                         const std::string& extra_value = "") {
    for (const auto& s : ex.samples) {
        if (s.name != metric || s.label("name") != name) continue;
        if (!extra_key.empty() && s.label(extra_key) != extra_value) continue;
        return s.value;
    }
    return "absent";
}

// The series of an exposition: each sample's name and labels, values left out.
inline std::vector<std::string> series(const text_format::Exposition& ex) {
    std::vector<std::string> all;
    for (const auto& s : ex.samples) {
        std::string id = s.name;
        for (const auto& [k, v] : s.labels) id += "\x1f" + k + "=" + v;
        all.push_back(id);
    }
    std::sort(all.begin(), all.end());
    return all;
}

// The stated bound of the exporter's memory: its response budget, the library's and the
// gate's memory of every connection and 16 MB for the program itself. Twice that in a sanitizer
// build, whose allocator keeps freed blocks aside for a while and adds its shadow memory.
inline long rss_bound_kb() {
    long bound = static_cast<long>((response_budget(ExpositionOptions{}) +
                                    connection_limit * (connection_memory + gate_memory_bound)) /
                                   1024) +
                 16 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    bound *= 2;
#endif
    return bound;
}

// Runs the exporter with --once; returns its exit status and standard output.
inline int run_once(const std::vector<std::string>& args, std::string* out,
                    std::string* err = nullptr) {
    std::vector<std::string> argv{"stat_exporter"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Process p(STAT_EXPORTER_PATH, argv);
    int status = -1;
    if (!p.wait_exit(20s, &status)) ADD_FAILURE() << "stat_exporter did not end";
    if (out) *out = p.out();
    if (err) *err = p.err();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value of the first series of an instant query to Prometheus on port, or "" when it has
// none.
inline std::string query(uint16_t port, const std::string& promql) {
    http_client::Reply r =
        http_client::request(port, "GET", "/api/v1/query?query=" + url_encode(promql));
    if (r.status != 200) return "";
    static const std::regex first_value(R"re("value":\[[0-9.e+-]+,"([^"]*)"\])re");
    std::smatch m;
    return std::regex_search(r.body, m, first_value) ? m[1].str() : "";
}

// The real Prometheus server, scraping one target every second into a directory of its own,
// ready when it says so.
struct Prometheus {
    TempDir dir;
    uint16_t port = support::free_port();
    support::Process proc;
    explicit Prometheus(uint16_t target)
        : Prometheus("  - job_name: stat\n    static_configs:\n      - targets: ['127.0.0.1:" +
                     std::to_string(target) + "']\n") {}
    // With the given items of scrape_configs, each "  - job_name: ..." with what follows.
    explicit Prometheus(const std::string& scrape_configs)
        : proc(PROMETHEUS_PATH, {"prometheus", "--config.file=" + config(scrape_configs),
                                 "--storage.tsdb.path=" + dir.path + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)}) {}
    std::string config(const std::string& scrape_configs) {
        return dir.write("prometheus.yml",
                         "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                         "scrape_configs:\n" +
                             scrape_configs);
    }
    bool ready() {
        return support::poll_until(
            [&] {
                proc.drain();  // it logs to standard error; the pipe must never fill
                return http_client::request(port, "GET", "/-/ready").status == 200;
            },
            60s);
    }
    // Polls promql until it reads want; fails the test after bound.
    bool eventually(const std::string& promql, const std::string& want, support::Millis bound) {
        std::string got;
        bool ok = support::poll_until(
            [&] {
                proc.drain();
                got = query(port, promql);
                return got == want;
            },
            bound);
        EXPECT_TRUE(ok) << promql << " is '" << got << "', not '" << want << "'";
        return ok;
    }
    // Ends it with SIGTERM; whether it ended within 30 s (the destructor does it too).
    bool stop() {
        if (proc.ended()) return true;
        proc.signal(SIGTERM);
        int status;
        return proc.wait_exit(30s, &status);
    }
    ~Prometheus() { stop(); }
};

}  // namespace exporter_fixture

// bench_scrape: stat_exporter beside what an operator would run instead, the node exporter's
// textfile collector serving the same exposition (written by stat_exporter --once), both on
// loopback over a full table. Per server and table: bytes and CPU time per scrape, plain and
// with gzip, scrapes per second from 1 and from 8 clients (keep-alive connections asking for
// gzip, as Prometheus does), and the server's resident memory. One text of the table changes
// before every scrape, so the exporter formats each one anew, as under a real Prometheus whose
// scrapes are further apart than the reporters' texts; the node exporter reads its file
// anew at every scrape anyway. Then both again with the same web configuration file, TLS
// and basic authentication (a bcrypt hash of cost 10), over keep-alive TLS connections as
// Prometheus holds them: CPU per scrape and scrapes per second.
//
//   bench_scrape [--exporter PATH] [--node-exporter PATH] [--seconds S]
//
// It starts the node exporter itself, on 127.0.0.1 with only the textfile collector and its
// own metrics off, and ends it, and every process it starts, by pid; it removes its segments
// and its directory.

#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_bench.h"
#include "host_info.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_bench;
using support::cpu_seconds;
using support::now_seconds;

std::string exporter_path = STAT_EXPORTER_PATH;
// With TLS: the session of every client, and the Authorization line of every request.
bool tls_mode = false;
std::string auth_line;
gnutls_certificate_credentials_t tls_credentials;
std::string node_exporter_path = "/usr/bin/prometheus-node-exporter";
double run_seconds = 2.0;

// A keep-alive HTTP/1.1 client of one server.
struct Client {
    uint16_t port;
    bool gzip;
    int fd = -1;
    gnutls_session_t session = nullptr;
    std::string buf;
    Client(uint16_t p, bool g) : port(p), gzip(g) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { drop(); }
    void drop() {
        if (session != nullptr) gnutls_deinit(session);
        session = nullptr;
        if (fd >= 0) close(fd);
        fd = -1;
        buf.clear();
    }
    bool open() {
        fd = support::connect_loopback(AF_INET, port, true);
        if (fd < 0 || !tls_mode) return fd >= 0;
        gnutls_init(&session, GNUTLS_CLIENT);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls_credentials);
        gnutls_transport_set_int(session, fd);
        int rc;
        do rc = gnutls_handshake(session);
        while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        if (rc < 0) drop();
        return fd >= 0;
    }
    ssize_t send_all(const std::string& s) {
        if (session == nullptr) return write(fd, s.data(), s.size());
        return gnutls_record_send(session, s.data(), s.size());
    }
    ssize_t receive(char* to, std::size_t n) {
        if (session == nullptr) return read(fd, to, n);
        ssize_t got;
        do got = gnutls_record_recv(session, to, n);
        while (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED);
        return got;
    }
    // One GET /metrics; the body's bytes on the wire (after any transfer coding), or -1.
    long scrape() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd < 0 && !open()) return -1;
            std::string req = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              (gzip ? "Accept-Encoding: gzip\r\n" : "") + auth_line + "\r\n";
            long got = -1;
            if (send_all(req) == static_cast<ssize_t>(req.size())) got = read_answer();
            if (got >= 0) return got;
            drop();  // closed by the server between two requests: once more, anew
        }
        return -1;
    }
    bool fill() {
        char tmp[1 << 16];
        ssize_t n = receive(tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    long read_answer() {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == buf.npos)
            if (!fill()) return -1;
        std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t cl = head.find("content-length:");
        if (cl != head.npos) {
            std::size_t len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            while (buf.size() < len)
                if (!fill()) return -1;
            buf.erase(0, len);
            return static_cast<long>(len);
        }
        if (head.find("transfer-encoding: chunked") == head.npos) return -1;
        long body = 0;
        for (;;) {
            std::size_t eol;
            while ((eol = buf.find("\r\n")) == buf.npos)
                if (!fill()) return -1;
            std::size_t len = std::strtoul(buf.c_str(), nullptr, 16);
            buf.erase(0, eol + 2);
            while (buf.size() < len + 2)
                if (!fill()) return -1;
            buf.erase(0, len + 2);
            body += static_cast<long>(len);
            if (len == 0) return body;
        }
    }
};

struct Figures {
    double bytes_plain = NAN, bytes_gzip = NAN;
    double cpu_plain_ms = NAN, cpu_gzip_ms = NAN;
    double rate1 = NAN, rate8 = NAN;
    double rss_mb = NAN, hwm_mb = NAN;
};

// Scrapes port from `clients` threads for run_seconds; returns scrapes per second, and the
// server's CPU ms and the body bytes per scrape.
double run(pid_t server, uint16_t port, int clients, bool gzip, STATtable* table, double* cpu_ms,
           double* bytes) {
    std::atomic<long> scrapes{0}, total_bytes{0}, counter{0};
    std::atomic<bool> failed{false};
    double cpu0 = cpu_seconds(server), t0 = now_seconds();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            Client cl{port, gzip};
            while (now_seconds() - t0 < run_seconds && !failed) {
                long k = counter++;
                table->entry[k % 300].values[0] = static_cast<char>('1' + k % 9);
                long got = cl.scrape();
                if (got < 0) {
                    failed = true;
                    break;
                }
                ++scrapes;
                total_bytes += got;
            }
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = now_seconds() - t0, cpu = cpu_seconds(server) - cpu0;
    if (failed || scrapes == 0) return NAN;
    if (cpu_ms) *cpu_ms = cpu * 1e3 / static_cast<double>(scrapes);
    if (bytes) *bytes = static_cast<double>(total_bytes) / static_cast<double>(scrapes);
    return static_cast<double>(scrapes) / elapsed;
}

bool wait_ready(uint16_t port) {
    return support::poll_until([&] { return Client{port, false}.scrape() >= 0; }, 5s, 10ms);
}

Figures measure(pid_t server, uint16_t port, STATtable* table) {
    Figures f;
    if (!wait_ready(port)) return f;
    run(server, port, 1, false, table, &f.cpu_plain_ms, &f.bytes_plain);
    f.rate1 = run(server, port, 1, true, table, &f.cpu_gzip_ms, &f.bytes_gzip);
    f.rate8 = run(server, port, 8, true, table, nullptr, nullptr);
    f.rss_mb = static_cast<double>(support::status_kib(server, "VmRSS:")) / 1024;
    f.hwm_mb = static_cast<double>(support::status_kib(server, "VmHWM:")) / 1024;
    return f;
}

// v with `digits` significant digits, whole numbers at or above 1000 in full.
std::string cell(double v, int digits = 3) {
    if (std::isnan(v)) return "failed";
    char b[64];
    if (std::fabs(v) >= 1000)
        std::snprintf(b, sizeof b, "%.0f", v);
    else
        std::snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

void print_rows(const char* table_name, const Figures& e, const Figures& n) {
    auto row = [&](const std::string& what, double a, double b, bool lower) {
        double ratio = lower ? b / a : a / b;
        std::printf("| %s, %s | %s | %s | %s |\n", what.c_str(), table_name, cell(a).c_str(),
                    cell(b).c_str(), cell(ratio).c_str());
    };
    row("bytes per scrape, plain", e.bytes_plain, n.bytes_plain, true);
    row("bytes per scrape, gzip", e.bytes_gzip, n.bytes_gzip, true);
    row("CPU ms per scrape, plain", e.cpu_plain_ms, n.cpu_plain_ms, true);
    row("CPU ms per scrape, gzip", e.cpu_gzip_ms, n.cpu_gzip_ms, true);
    row("scrapes/s, 1 client, gzip", e.rate1, n.rate1, false);
    row("scrapes/s, 8 clients, gzip", e.rate8, n.rate8, false);
    row("VmRSS MB after the runs", e.rss_mb, n.rss_mb, true);
    row("VmHWM MB (peak)", e.hwm_mb, n.hwm_mb, true);
}

void print_tls_rows(const char* table_name, const Figures& e, const Figures& n) {
    auto row = [&](const std::string& what, double a, double b, bool lower) {
        double ratio = lower ? b / a : a / b;
        std::printf("| %s, %s, TLS and basic auth | %s | %s | %s |\n", what.c_str(), table_name,
                    cell(a).c_str(), cell(b).c_str(), cell(ratio).c_str());
    };
    row("bytes per scrape, gzip", e.bytes_gzip, n.bytes_gzip, true);
    row("CPU ms per scrape, gzip", e.cpu_gzip_ms, n.cpu_gzip_ms, true);
    row("scrapes/s, 1 client, gzip", e.rate1, n.rate1, false);
    row("scrapes/s, 8 clients, gzip", e.rate8, n.rate8, false);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--exporter" && i + 1 < argc)
            exporter_path = argv[++i];
        else if (a == "--node-exporter" && i + 1 < argc)
            node_exporter_path = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            run_seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: bench_scrape [--exporter PATH] [--node-exporter PATH] "
                         "[--seconds S]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    gnutls_certificate_allocate_credentials(&tls_credentials);
    bool have_node = access(node_exporter_path.c_str(), X_OK) == 0;
    char dir_template[] = "/tmp/bench_scrape.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    std::string dir = dir_template;

    std::printf("Run of %s on %ld CPUs (%s), %.1f s per measurement.\n\n",
                support::utc_minute().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                support::cpu_model().c_str(), run_seconds);
    std::printf(
        "| figure | stat_exporter | node_exporter textfile | ratio, > 1 = "
        "stat_exporter better |\n|---|---|---|---|\n");
    std::fflush(stdout);
    int status = 0;
    for (Table kind : {typical, longest}) {
        key_t key = 0x5e100000 + (getpid() & 0xffff) * 4 + kind;
        int id = shmget(key, stat_table_size, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) return 2;
        auto* table = static_cast<STATtable*>(shmat(id, nullptr, 0));
        fill(table, kind);

        uint16_t port = support::free_port();
        pid_t exp =
            support::spawn(exporter_path, {exporter_path, "-k", std::to_string(key), "--listen",
                                           "127.0.0.1:" + std::to_string(port)});
        Figures e = measure(exp, port, table);

        // The same exposition in the textfile directory, written whole and renamed.
        std::string file = dir + "/stat.prom";
        std::string cmd = "'" + exporter_path + "' -k " + std::to_string(key) + " --once > '" +
                          file + ".tmp' && mv '" + file + ".tmp' '" + file + "'";
        Figures n;
        if (have_node && std::system(cmd.c_str()) == 0) {
            uint16_t nport = support::free_port();
            pid_t node = support::spawn(
                node_exporter_path,
                {node_exporter_path, "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + dir, "--web.disable-exporter-metrics",
                 "--web.listen-address=127.0.0.1:" + std::to_string(nport)});
            n = measure(node, nport, table);
            support::end_process(node, 2s);
        }
        support::end_process(exp, 2s);
        print_rows(kind == typical ? "typical table" : "longest table", e, n);
        std::fflush(stdout);
        if (std::isnan(e.rate8)) status = 1;

        // The same with TLS and basic authentication, the typical table only.
        std::string web = kind == typical ? web_config(dir, "bench", "bench password") : "";
        // "bench:bench password" in base64.
        auth_line = "Authorization: Basic YmVuY2g6YmVuY2ggcGFzc3dvcmQ=\r\n";
        if (!web.empty()) {
            tls_mode = true;
            uint16_t tport = support::free_port();
            pid_t texp = support::spawn(
                exporter_path, {exporter_path, "-k", std::to_string(key), "--listen",
                                "127.0.0.1:" + std::to_string(tport), "--web.config.file", web});
            Figures te = measure(texp, tport, table);
            support::end_process(texp, 2s);
            Figures tn;
            if (have_node && std::system(cmd.c_str()) == 0) {
                uint16_t nport = support::free_port();
                pid_t node =
                    support::spawn(node_exporter_path,
                                   {node_exporter_path, "--collector.disable-defaults",
                                    "--collector.textfile", "--collector.textfile.directory=" + dir,
                                    "--web.disable-exporter-metrics", "--web.config.file=" + web,
                                    "--web.listen-address=127.0.0.1:" + std::to_string(nport)});
                tn = measure(node, nport, table);
                support::end_process(node, 2s);
            }
            print_tls_rows("typical table", te, tn);
            std::fflush(stdout);
            if (std::isnan(te.rate8)) status = 1;
            tls_mode = false;
            auth_line.clear();
            for (const char* f : {"/web.yml", "/server.crt", "/server.key"})
                unlink((dir + f).c_str());
        }
        shmdt(table);
        shmctl(id, IPC_RMID, nullptr);
        unlink((dir + "/stat.prom").c_str());
    }
    if (!have_node) std::printf("\n(node exporter not found at %s)\n", node_exporter_path.c_str());
    rmdir(dir.c_str());
    return status;
}

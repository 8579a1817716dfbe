// stat_exporter with a web configuration file, as an operator's network meets it: TLS over
// certificates made by openssl, checked by curl and by the real Prometheus server; client
// certificates; the file read again on SIGHUP; stalled handshakes and crowds of idle
// connections beside a scrape; IPv6 on ::1. Basic authentication is exporter_auth_test.cpp.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "connections.h"
#include "exporter_fixture.h"
#include "harness.h"
#include "http_client.h"
#include "ipv6_loopback.h"
#include "non_reader.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using support::Clock;
using namespace tls_fixture;

using exporter_fixture::seconds_since;

// ---- TLS and client certificates

struct VersionCase {
    const char* config;  // min_version/max_version lines, or ""
    std::vector<std::string> curl_args;
    bool served;
};

TEST(ExporterTls, ProtocolVersions) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter any(key, tls_section());
    WebExporter only13(key, tls_section("", false, "  min_version: TLS13\n"));
    WebExporter only12(key, tls_section("", false, "  max_version: TLS12\n"));
    struct Case {
        WebExporter* exp;
        std::vector<std::string> args;
        bool served;
    };
    const std::vector<std::string> v12{"--tlsv1.2", "--tls-max", "1.2"},
        v13{"--tlsv1.3", "--tls-max", "1.3"}, v11{"--tlsv1.1", "--tls-max", "1.1"};
    const Case cases[] = {
        {&any, v12, true},    {&any, v13, true},    {&any, v11, false},    {&only13, v12, false},
        {&only13, v13, true}, {&only12, v12, true}, {&only12, v13, false}, {&only12, v11, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(c.exp->config + ": " + joined);
        Curl got = curl(c.args, c.exp->url());
        if (c.served) {
            EXPECT_EQ(got.rc, 0) << got.err;
            EXPECT_EQ(got.status, 200);
            EXPECT_NE(got.out.find("stat_table_present 0"), std::string::npos);
        } else {
            EXPECT_NE(got.rc, 0);
            EXPECT_EQ(got.status, 0);
        }
    }
    // Plain HTTP on the TLS port is told so in plain HTTP, and the connection ends at once.
    auto t0 = Clock::now();
    http_client::Reply plain = http_client::request(any.port(), "GET", "/metrics");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_EQ(plain.header("connection"), "close");
    EXPECT_LT(seconds_since(t0), request_deadline_seconds / 2.0);
    EXPECT_EQ(curl({}, any.url()).status, 200);
}

TEST(ExporterTls, ClientCertificates) {
    NEED_CERTS();
    support::ShmKey key;
    const Certs& c = certs();
    // The host's own certificate is of the client CA too, but marked for server
    // authentication only: no verifying mode takes it for a scraper's.
    const std::vector<std::string> none, trusted{"--cert", c.client_crt, "--key", c.client_key},
        stranger{"--cert", c.stranger_crt, "--key", c.stranger_key},
        host{"--cert", c.server_crt, "--key", c.server_key};
    struct Case {
        const char* mode;
        bool ca;
        bool none, trusted, stranger, host;  // served
    };
    const Case cases[] = {
        {"NoClientCert", false, true, true, true, true},
        {"RequireAnyClientCert", false, false, true, true, true},
        {"VerifyClientCertIfGiven", true, true, true, false, false},
        {"RequireAndVerifyClientCert", true, false, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        WebExporter exp(key, tls_section(k.mode, k.ca));
        for (const auto& [args, served] : {std::pair{none, k.none},
                                           {trusted, k.trusted},
                                           {stranger, k.stranger},
                                           {host, k.host}}) {
            SCOPED_TRACE(args.empty() ? "no certificate" : args[1]);
            for (const char* version : {"1.2", "1.3"}) {
                SCOPED_TRACE(version);
                std::vector<std::string> a = args;
                a.insert(a.end(), {"--tls-max", version});
                Curl got = curl(a, exp.url());
                EXPECT_EQ(got.status, served ? 200 : 0) << got.err;
            }
        }
    }
}

// 64 clients over TLS that ask for a body of their own and never read it hold the exporter
// within its stated memory, as over plain HTTP; a scrape from elsewhere is still answered.
TEST(ExporterTls, ClientsThatNeverReadHoldBoundedMemory) {
    NEED_CERTS();
    support::ShmKey key;
    key.create(stat_table_size);
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    exporter_fixture::fill_amplifying(*t);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps up to 256 MB of freed blocks aside, and TLS frees a buffer per
    // record: a small quarantine keeps the resident memory a measure of what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
           1);
#endif
    WebExporter exp(key, tls_section());
#if defined(__SANITIZE_ADDRESS__)
    if (asan != nullptr)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
#endif
    std::vector<std::unique_ptr<tls_client::NonReader>> clients;
    for (int i = 0; i < 64; ++i) {
        exporter_fixture::fill_amplifying(*t, i + 1);
        std::string source = "127.0.5." + std::to_string(i + 1);
        clients.push_back(std::make_unique<tls_client::NonReader>(
            exp.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", source.c_str()));
        ASSERT_TRUE(clients.back()->ok()) << "client " << i;
        EXPECT_TRUE(support::answer_begun(clients.back()->fd(), 5s))
            << "client " << i << " got no answer";
    }
    long held = exp.exp->rss_kb();
    EXPECT_EQ(tls_client::get(exp.port(), "/metrics", "", "127.0.0.2").status, 200);
    clients.clear();
    std::printf("exporter VmRSS with 64 non-reading TLS clients: %ld kB (bound %ld kB)\n", held,
                exporter_fixture::rss_bound_kb());
    EXPECT_LE(held, exporter_fixture::rss_bound_kb());
}

// ---- the file read again

TEST(ExporterConfig, SighupReadsAGoodFileAndKeepsTheRunningOneForABadFile) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section());
    auto status_with = [&](const std::string& pw) {
        return tls_client::get(exp.port(), "/metrics", tls_client::basic_auth(user, pw)).status;
    };
    EXPECT_EQ(status_with(password), 200);
    auto rewrite = [&](const std::string& yaml) {
        std::ofstream(exp.config, std::ios::trunc) << yaml;
    };
    std::size_t lines_before = exp.proc().err().size();
    rewrite(tls_section() + "basic_auth_users:\n  " + user + ": '" + bcrypt("second", 4) +
            "'\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
    exp.proc().signal(SIGHUP);
    ASSERT_TRUE(exp.proc().wait_stderr("read again", 10s)) << exp.proc().err();
    EXPECT_EQ(status_with(password), 401);  // the cache went with the old users
    tls_client::Reply r =
        tls_client::get(exp.port(), "/metrics", tls_client::basic_auth(user, "second"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("X-Frame-Options: deny\r\n"), std::string::npos) << r.head;

    const std::pair<std::string, std::string> bad[] = {
        {"tls_server_config:\n  cert_file: x\n  key_file: y\n  color: red\n",
         "tls_server_config.color: unknown key"},
        {tls_section() + "basic_auth_users:\n  " + user + ": plain\n",
         "basic_auth_users.scraper: not a bcrypt hash"},
        {"users_section: [\n", "not YAML"},
        {"{}\n", "TLS cannot be turned on or off while running"},
    };
    for (const auto& [yaml, said] : bad) {
        SCOPED_TRACE(said);
        rewrite(yaml);
        exp.proc().signal(SIGHUP);
        EXPECT_TRUE(exp.proc().wait_stderr(said, 10s)) << exp.proc().err().substr(lines_before);
        EXPECT_TRUE(exp.proc().wait_stderr("the running configuration stays", 10s));
        EXPECT_EQ(status_with("second"), 200);
        EXPECT_EQ(status_with(password), 401);
    }
    // Without a web configuration SIGHUP ends the exporter, as before.
    exporter_fixture::Exporter plain(key);
    plain.proc.signal(SIGHUP);
    int status;
    ASSERT_TRUE(plain.proc.wait_exit(10s, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
}

TEST(ExporterConfig, BadFileAtStartEndsWithStatus2) {
    NEED_CERTS();
    support::ShmKey key;
    const Certs& c = certs();
    exporter_fixture::TempDir dir;
    std::string empty = dir.write("empty.pem", "");
    const std::pair<std::string, std::string> cases[] = {
        {"tls_server_config:\n  cert_file: " + c.server_crt + "\n  key_file: " + c.server_key +
             "\n  colour: red\n",
         "tls_server_config.colour: unknown key"},
        {"tls_server_config:\n  cert_file: " + dir.path + "/none.crt\n  key_file: " + c.server_key +
             "\n",
         "tls_server_config.cert_file: " + dir.path + "/none.crt: No such file"},
        {"tls_server_config:\n  cert_file: " + c.server_crt + "\n  key_file: " + c.stranger_key +
             "\n",
         "tls_server_config.cert_file, key_file: "},
        {"tls_server_config:\n  cert_file: " + c.server_crt + "\n  key_file: " + empty + "\n",
         "tls_server_config.cert_file, key_file: "},
        {tls_section("RequireAndVerifyClientCert") + "  client_ca_file: " + empty + "\n",
         "tls_server_config.client_ca_file: "},
    };
    for (const auto& [yaml, said] : cases) {
        SCOPED_TRACE(said);
        std::string file = dir.write("web.yml", yaml);
        support::Process p(STAT_EXPORTER_PATH, {"stat_exporter", "-k", key.str(), "--listen",
                                                "127.0.0.1:" + std::to_string(support::free_port()),
                                                "--web.config.file", file});
        int status;
        ASSERT_TRUE(p.wait_exit(10s, &status));
        EXPECT_TRUE(support::exited_with(status, 2));
        EXPECT_EQ(p.err().rfind("stat_exporter: " + file + ": " + said, 0), 0u) << p.err();
        EXPECT_EQ(p.err().find("listening"), std::string::npos);
    }
}

// ---- crowds beside a scrape

std::vector<std::string> sources(int n, int third) {
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i)
        all.push_back("127.0." + std::to_string(third) + "." + std::to_string(i + 1));
    return all;
}

TEST(ExporterCrowds, HalfOpenHandshakesBesideAScrape) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section());
    const std::string right = tls_client::basic_auth(user, password);
    // 64 connections that never begin their handshake, 8 from each of 8 addresses, then all
    // the connections there are, from 32 addresses that reconnect as they are closed.
    for (int addresses : {8, 32}) {
        SCOPED_TRACE(addresses);
        support::NamelessFlood crowd(sources(addresses, 3), exp.port(), connections_per_address);
        ASSERT_TRUE(support::poll_until(
            [&] { return crowd.opened() >= addresses * long{connections_per_address}; }, 10s));
        for (int i = 0; i < 3; ++i) {
            auto t0 = Clock::now();
            tls_client::Reply r = tls_client::get(exp.port(), "/metrics", right, "127.0.0.2");
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(seconds_since(t0), request_deadline_seconds / 2.0);
        }
    }
}

TEST(ExporterCrowds, IdleConnectionsFromManyAddressesStarveNoScrape) {
    support::ShmKey key;
    exporter_fixture::Exporter exp(key);
    // 32 addresses of 8 nameless connections each, 256 in all, reconnecting as they are
    // closed: twice the connections the exporter holds.
    support::NamelessFlood crowd(sources(32, 4), exp.port, connections_per_address);
    ASSERT_TRUE(support::poll_until([&] { return crowd.opened() >= 256; }, 10s));
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        http_client::Reply r = exp.get("/metrics", "", "127.0.0.2");
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(seconds_since(t0), request_deadline_seconds / 2.0);
    }
}

// Another local user's crowd on the scraper's own address, twice the connections the
// exporter holds from one client: it takes its own share, not the scraper's.
TEST(ExporterCrowds, AnotherLocalUsersCrowdTakesNothingOfTheScrapersShare) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        CANNOT_RUN() << "needs root and setpriv to connect as another local user";
    support::ShmKey key;
    exporter_fixture::Exporter exp(key);
    // The program's text on the command line: nobody may not read the source tree.
    std::ifstream source(HOLD_CONNECTIONS_PY);
    std::string program((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(program.empty()) << "cannot read " << HOLD_CONNECTIONS_PY;
    support::Process crowd("/usr/bin/setpriv",
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/usr/bin/python3", "-c", program, std::to_string(exp.port),
                            "127.0.0.2", std::to_string(2 * connections_per_address)},
                           support::stdout_piped);
    // The crowd never holds all it asks for: the exporter closes the rest at once.
    std::this_thread::sleep_for(500ms);
    crowd.drain();
    ASSERT_FALSE(crowd.ended()) << "the crowd did not start";
    EXPECT_EQ(crowd.out().find("held"), std::string::npos) << "its share was not enforced";
    for (int i = 0; i < 10; ++i) {
        http_client::Reply r = exp.get("/metrics", "", "127.0.0.2");
        EXPECT_EQ(r.status, 200) << "scrape " << i;
    }
}

// ---- IPv6

TEST(ExporterIpv6, ScrapesOverLoopbackAndDualStack) {
    NEED_CERTS();
    if (!support::have_ipv6_loopback()) CANNOT_RUN() << "the host has no IPv6 loopback (::1)";
    support::ShmKey key;
    uint16_t port = support::free_port();
    const std::string p = std::to_string(port);
    {
        exporter_fixture::TempDir dir;
        std::string web = dir.write("web.yml", tls_section());
        support::Process exp(STAT_EXPORTER_PATH,
                             {"stat_exporter", "-k", key.str(), "--listen", "[::1]:" + p,
                              "--listen", "127.0.0.1:" + p, "--web.config.file", web});
        ASSERT_TRUE(exp.wait_stderr("listening on 127.0.0.1:" + p, 10s)) << exp.err();
        EXPECT_NE(exp.err().find("listening on [::1]:" + p), std::string::npos);
        EXPECT_EQ(curl({}, "https://[::1]:" + p + "/metrics").status, 200);
        EXPECT_EQ(curl({}, "https://127.0.0.1:" + p + "/metrics").status, 200);
        EXPECT_EQ(curl({}, "https://localhost:" + p + "/table.json").status, 200);
    }
    {
        // [::] takes IPv4 clients too.
        support::Process exp(STAT_EXPORTER_PATH,
                             {"stat_exporter", "-k", key.str(), "--listen", "[::]:" + p});
        ASSERT_TRUE(exp.wait_stderr("listening on [::]:" + p, 10s)) << exp.err();
        EXPECT_EQ(curl({}, "http://[::1]:" + p + "/metrics").status, 200);
        EXPECT_EQ(curl({}, "http://127.0.0.1:" + p + "/metrics").status, 200);
    }
}

// ---- the real Prometheus

// The lastError of job's target in Prometheus's target list, or "?" when it is not there.
std::string last_error(uint16_t prom_port, const std::string& job) {
    http_client::Reply r = http_client::request(prom_port, "GET", "/api/v1/targets");
    std::size_t at = r.body.find("\"scrapePool\":\"" + job + "\"");
    if (at == std::string::npos) return "?";
    at = r.body.find("\"lastError\":\"", at);
    if (at == std::string::npos) return "?";
    at += 13;
    return r.body.substr(at, r.body.find('"', at) - at);
}

TEST(ExporterPrometheus, ScrapesOverTlsWithBasicAuthAndClientCertificates) {
    NEED_CERTS();
    if (std::string(PROMETHEUS_PATH).empty())
        GTEST_SKIP() << "the prometheus server is not installed (Debian package prometheus)";
    support::ShmKey key;
    const Certs& c = certs();
    WebExporter with_users(key, tls_section() + users_section());
    WebExporter with_certs(key, tls_section("RequireAndVerifyClientCert", true));
    auto job = [&](const std::string& name, uint16_t port, const std::string& more) {
        return "  - job_name: " + name +
               "\n    scheme: https\n    tls_config:\n      ca_file: " + c.ca + "\n" + more +
               "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
    };
    auto auth = [&](const std::string& pw) {
        return "    basic_auth:\n      username: " + user + "\n      password: '" + pw + "'\n";
    };
    exporter_fixture::Prometheus prom(
        job("users", with_users.port(), auth(password)) +
        job("wrong", with_users.port(), auth("wrong")) +
        job("certs", with_certs.port(),
            "      cert_file: " + c.client_crt + "\n      key_file: " + c.client_key + "\n") +
        job("nocert", with_certs.port(), ""));
    ASSERT_TRUE(prom.ready()) << prom.proc.err();
    prom.eventually("up{job=\"users\"}", "1", 30s);
    prom.eventually("up{job=\"certs\"}", "1", 30s);
    prom.eventually("stat_table_present{job=\"certs\"}", "0", 30s);
    prom.eventually("up{job=\"wrong\"}", "0", 30s);
    prom.eventually("up{job=\"nocert\"}", "0", 30s);
    EXPECT_NE(last_error(prom.port, "wrong").find("401"), std::string::npos)
        << last_error(prom.port, "wrong");
    EXPECT_NE(last_error(prom.port, "nocert"), "");
}

}  // namespace

// The real exporter under web configuration files shared with other exporters of a fleet, as
// curl meets it over TLS: client certificates requested or required and not verified, old
// minimum versions, cipher suites and their preference, curves, allowed names of client
// certificates, inline PEM, headers the exporter sends itself, paths without authentication
// and basic authentication over plain HTTP by the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tls_fixture;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The PEM text as a YAML block scalar under a key of tls_server_config.
std::string block(const std::string& key, const std::string& pem) {
    std::string out = "  " + key + ": |\n";
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) out += "    " + line + "\n";
    return out;
}

// RequestClientCert asks for a certificate and needs none; the older RequireClientCert needs
// one, as RequireAnyClientCert does; neither verifies it.
TEST(ExporterWebCompat, ClientCertificatesRequestedOrRequiredAndNotVerified) {
    NEED_CERTS();
    support::ShmKey key;
    const Certs& c = certs();
    for (const char* mode : {"RequestClientCert", "RequireClientCert"}) {
        SCOPED_TRACE(mode);
        WebExporter exp(key, tls_section(mode));
        bool older = std::string(mode) == "RequireClientCert";
        EXPECT_EQ(exp.proc().err().find("warning: tls_server_config.client_auth_type: "
                                        "RequireClientCert is taken as RequireAnyClientCert") !=
                      std::string::npos,
                  older)
            << exp.proc().err();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{},
              {"--cert", c.client_crt, "--key", c.client_key},
              {"--cert", c.stranger_crt, "--key", c.stranger_key}}) {
            SCOPED_TRACE(args.empty() ? "no certificate" : args[1]);
            Curl got = curl(args, exp.url());
            EXPECT_EQ(got.status, older && args.empty() ? 0 : 200) << got.err;
        }
    }
}

TEST(ExporterWebCompat, OldMinimumVersionsNegotiateNothingBelowTls12) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section("", false, "  min_version: TLS10\n"));
    EXPECT_NE(exp.proc().err().find("warning: tls_server_config.min_version: TLS10 is taken as "
                                    "TLS12: nothing below TLS 1.2 is ever negotiated"),
              std::string::npos)
        << exp.proc().err();
    EXPECT_EQ(curl({"--tlsv1.2", "--tls-max", "1.2"}, exp.url()).status, 200);
    EXPECT_EQ(curl({"--tlsv1.3"}, exp.url()).status, 200);
    for (const char* old : {"1.0", "1.1"}) {
        SCOPED_TRACE(old);
        Curl got = curl({"--tlsv1.0", "--tls-max", old}, exp.url());
        EXPECT_NE(got.rc, 0);
        EXPECT_EQ(got.status, 0);
    }
}

// The suite a TLS 1.2 handshake chose, as curl -v names it, or "" without a handshake.
std::string negotiated(const WebExporter& exp, const std::string& client_ciphers) {
    Curl got =
        curl({"-v", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", client_ciphers}, exp.url());
    if (got.status != 200) return "";
    const std::string mark = "SSL connection using TLSv1.2 / ";
    std::size_t at = got.err.find(mark);
    if (at == std::string::npos) return "?";
    at += mark.size();
    return got.err.substr(at, got.err.find_first_of("\r\n", at) - at);
}

TEST(ExporterWebCompat, CipherSuitesAndTheirPreference) {
    NEED_CERTS();
    support::ShmKey key;
    const std::string two =
        "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
        "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n";
    WebExporter server_order(key, tls_section("", false, two));
    WebExporter client_order(
        key, tls_section("", false, two + "  prefer_server_cipher_suites: false\n"));
    WebExporter one(
        key,
        tls_section("", false, "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"));
    const std::string client = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
    EXPECT_EQ(negotiated(server_order, client), "ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_EQ(negotiated(client_order, client), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(negotiated(one, client), "ECDHE-ECDSA-AES128-GCM-SHA256");
    // Suites the list leaves out are not offered, whatever the client asks for.
    for (const char* left_out : {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                 "ECDHE-ECDSA-AES128-SHA"}) {
        SCOPED_TRACE(left_out);
        EXPECT_EQ(negotiated(one, left_out), "");
    }
    // TLS 1.3 is not chosen by the list.
    EXPECT_EQ(curl({"--tlsv1.3"}, one.url()).status, 200);
}

// The key exchange uses only the listed curves. (Under TLS 1.2 a client must also name the
// curve of the server's ECDSA certificate, P-256, for its signature.)
TEST(ExporterWebCompat, CurvePreferencesBoundTheKeyExchange) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section("", false, "  curve_preferences: [CurveP384]\n"));
    struct Case {
        const char *version, *client_curves;
        int status;
    };
    const Case cases[] = {
        {"1.3", "P-384", 200},       {"1.3", "X25519:P-256", 0}, {"1.3", "P-521", 0},
        {"1.2", "P-384:P-256", 200}, {"1.2", "X25519:P-256", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.client_curves);
        Curl got = curl({std::string("--tlsv") + c.version, "--tls-max", c.version, "--curves",
                         c.client_curves},
                        exp.url());
        EXPECT_EQ(got.status, c.status) << got.err;
    }
}

TEST(ExporterWebCompat, AllowedNamesOfClientCertificates) {
    NEED_CERTS();
    support::ShmKey key;
    const Certs& c = certs();
    const std::vector<std::string> scraper{"--cert", c.client_crt, "--key", c.client_key};
    const std::pair<const char*, int> cases[] = {
        {"[scraper.example.net]", 200},
        {"[other.example.net, 127.0.0.1]", 0},
        {"[scraper.example]", 0},
    };
    for (const auto& [names, status] : cases) {
        SCOPED_TRACE(names);
        WebExporter exp(key, tls_section("RequireAndVerifyClientCert", true,
                                         std::string("  client_allowed_sans: ") + names + "\n"));
        Curl got = curl(scraper, exp.url());
        EXPECT_EQ(got.status, status) << got.err;
    }
}

TEST(ExporterWebCompat, CertificateAndKeyGivenInline) {
    NEED_CERTS();
    support::ShmKey key;
    const Certs& c = certs();
    WebExporter exp(key, "tls_server_config:\n" + block("cert", file_text(c.server_crt)) +
                             block("key", file_text(c.server_key)));
    Curl got = curl({}, exp.url());
    EXPECT_EQ(got.status, 200) << got.err;
}

// The file's Content-Security-Policy goes on every answer, and the board keeps its own policy
// beside it (a browser enforces both); nosniff, which every answer carries, is not sent twice.
TEST(ExporterWebCompat, HeadersTheExporterSendsItself) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() +
                             "http_server_config:\n  headers:\n"
                             "    X-Content-Type-Options: nosniff\n"
                             "    Content-Security-Policy: \"default-src 'self'\"\n");
    auto count = [](const std::string& head, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = head.find(line); at != std::string::npos;
             at = head.find(line, at + 1))
            ++n;
        return n;
    };
    for (const char* path : {"/metrics", "/", "/nowhere"}) {
        SCOPED_TRACE(path);
        tls_client::Reply r = tls_client::get(exp.port(), path);
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(count(r.head, "\r\nX-Content-Type-Options: nosniff\r\n"), 1u) << r.head;
        EXPECT_EQ(count(r.head, "\r\nContent-Security-Policy: default-src 'self'\r\n"), 1u)
            << r.head;
        bool board = std::string(path) == "/";
        EXPECT_EQ(count(r.head,
                        "\r\nContent-Security-Policy: default-src 'none'; "
                        "script-src 'none';"),
                  board ? 1u : 0u)
            << r.head;
    }
}

TEST(ExporterWebCompat, PathsServedWithoutAuthentication) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section() + "auth_excluded_paths: [/metrics]\n");
    EXPECT_EQ(tls_client::get(exp.port(), "/metrics").status, 200);
    EXPECT_EQ(tls_client::get(exp.port(), "/").status, 401);
    EXPECT_EQ(tls_client::get(exp.port(), "/metrics?x=1").status, 200);
    EXPECT_EQ(tls_client::get(exp.port(), "/", tls_client::basic_auth(user, password)).status, 200);
}

// One file with users and no TLS section serves this exporter too, by the command line.
TEST(ExporterWebCompat, PlainBasicAuthByTheCommandLine) {
    support::ShmKey key;
    exporter_fixture::TempDir dir;
    std::string file = dir.write("web.yml", users_section());
    exporter_fixture::Exporter exp(key,
                                   {"--web.config.file", file, "--web.basic-auth-without-tls"});
    EXPECT_NE(exp.proc.err().find("warning: basic authentication over plain HTTP"),
              std::string::npos)
        << exp.proc.err();
    EXPECT_EQ(exp.get().status, 401);
    EXPECT_EQ(exp.get("/metrics", tls_client::basic_auth(user, password)).status, 200);
}

}  // namespace

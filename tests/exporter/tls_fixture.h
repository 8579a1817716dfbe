// What the exporter's TLS tests share: certificates made by openssl, bcrypt hashes, web
// configuration files, curl runs, and an exporter that listens over TLS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bcrypt.h"
#include "exporter_fixture.h"
#include "tls_client.h"

namespace tls_fixture {

using namespace std::chrono_literals;

// Fails a test whose certificates openssl could not make, and skips one without curl.
#define NEED_CERTS()                                                                            \
    do {                                                                                        \
        if (!tls_fixture::certs().ok)                                                           \
            FAIL() << "openssl could not make the certificates: " << tls_fixture::certs().said; \
        if (std::string(CURL_PATH).empty()) GTEST_SKIP() << "curl is not installed";            \
    } while (0)

// Runs a shell command line; true when it exits 0 within bound.
inline bool sh(const std::string& line, std::string* said = nullptr) {
    support::Process p("/bin/sh", {"sh", "-c", line});
    int status;
    bool ended = p.wait_exit(60s, &status);
    if (said != nullptr) *said = p.out() + p.err();
    return ended && support::exited_with(status, 0);
}

// A CA, a server certificate for localhost, 127.0.0.1 and ::1 marked for server
// authentication only and a client certificate marked for client authentication that it
// signed, and a self-signed client certificate that no configuration trusts: EC P-256 keys,
// made once per test program by openssl in a directory of its own.
struct Certs {
    exporter_fixture::TempDir dir;
    bool ok = false;
    std::string said;
    std::string ca, server_crt, server_key, client_crt, client_key, stranger_crt, stranger_key;
    Certs() {
        const std::string d = dir.path;
        ca = d + "/ca.crt";
        server_crt = d + "/server.crt", server_key = d + "/server.key";
        client_crt = d + "/client.crt", client_key = d + "/client.key";
        stranger_crt = d + "/stranger.crt", stranger_key = d + "/stranger.key";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        dir.write("server.ext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                  "extendedKeyUsage=serverAuth\n");
        dir.write("client.ext",
                  "extendedKeyUsage=clientAuth\nsubjectAltName=DNS:scraper.example.net\n");
        std::string line = "cd " + d + " && exec 2>&1 && " + "openssl req -x509" + ec +
                           " -keyout ca.key -out ca.crt -subj /CN=test-ca -days 2 && "
                           "openssl req" +
                           ec +
                           " -keyout server.key -out server.csr -subj /CN=localhost && "
                           "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
                           "-CAcreateserial -out server.crt -days 2 -extfile server.ext && "
                           "openssl req" +
                           ec +
                           " -keyout client.key -out client.csr -subj /CN=scraper && "
                           "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key "
                           "-CAcreateserial -out client.crt -days 2 -extfile client.ext && "
                           "openssl req -x509" +
                           ec +
                           " -keyout stranger.key -out stranger.crt -subj /CN=stranger -days 2";
        ok = sh(line, &said);
    }
};

inline const Certs& certs() {
    static Certs made;
    return made;
}

using support::bcrypt;

// The tls_server_config section for the test certificates.
inline std::string tls_section(const std::string& client_auth = "", bool ca = false,
                               const std::string& more = "") {
    const Certs& c = certs();
    std::string s =
        "tls_server_config:\n  cert_file: " + c.server_crt + "\n  key_file: " + c.server_key + "\n";
    if (!client_auth.empty()) s += "  client_auth_type: " + client_auth + "\n";
    if (ca) s += "  client_ca_file: " + c.ca + "\n";
    return s + more;
}

// What a curl run gave: its exit status, and the HTTP status (0 for none).
struct Curl {
    int rc = -1;
    int status = 0;
    std::string out, err;
};

// curl with args on url, its server check against the test CA, bounded by a few seconds.
inline Curl curl(const std::vector<std::string>& args, const std::string& url) {
    std::vector<std::string> argv{"curl",     "-sS", "--max-time",  "10", "--cacert",
                                  certs().ca, "-o",  "/dev/stdout", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    support::Process p(CURL_PATH, argv);
    Curl c;
    int status;
    if (!p.wait_exit(20s, &status)) return c;
    c.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.out = p.out();
    c.err = p.err();
    std::size_t nl = c.out.rfind('\n');
    if (nl != std::string::npos) {
        c.status = std::atoi(c.out.c_str() + nl + 1);
        c.out.resize(nl);
    }
    return c;
}

// An exporter with a web configuration of the given text, on a free port of 127.0.0.1.
struct WebExporter {
    exporter_fixture::TempDir dir;
    std::string config;
    std::unique_ptr<exporter_fixture::Exporter> exp;
    WebExporter(const support::ShmKey& key, const std::string& yaml,
                const std::vector<std::string>& extra = {}) {
        config = dir.write("web.yml", yaml);
        std::vector<std::string> args{"--web.config.file", config};
        args.insert(args.end(), extra.begin(), extra.end());
        exp = std::make_unique<exporter_fixture::Exporter>(key, args);
    }
    uint16_t port() const { return exp->port; }
    std::string url(const std::string& path = "/metrics") const {
        return "https://localhost:" + std::to_string(exp->port) + path;
    }
    support::Process& proc() { return exp->proc; }
};

// The user and password of the tests' configurations, and a cheap hash of it.
inline const std::string user = "scraper";
inline const std::string password = "correct horse";
inline std::string users_section(int cost = 4) {
    return "basic_auth_users:\n  " + user + ": '" + bcrypt(password, cost) + "'\n";
}

}  // namespace tls_fixture

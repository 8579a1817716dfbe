// One web configuration file for a fleet's exporters: each file is given to this exporter and
// to Debian's node exporter (prometheus-node-exporter), the exporter a fleet shares it with.
// Every file the other takes, this one serves too (basic authentication over plain HTTP once
// the command line allows it), or refuses with a message that names a key of the file; where
// both serve, scrapes with and without a client certificate and with right, wrong and no
// credentials get the same status from both (0: no handshake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "harness.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tls_fixture;

enum class Start { serving, refused, hung };

// Waits for the other exporter, started on port, to serve (it accepts a connection and is
// still there a while later: it may listen before it reads its configuration) or to end.
Start other_started(support::Process& p, uint16_t port) {
    Start got = Start::hung;
    support::poll_until(
        [&] {
            if (p.ended()) {
                got = Start::refused;
                return true;
            }
            int fd = support::tcp_connect(port);
            if (fd < 0) return false;
            close(fd);
            got = Start::serving;
            return true;
        },
        10s);
    if (got == Start::serving && support::poll_until([&] { return p.ended(); }, 500ms))
        got = Start::refused;
    return got;
}

// Waits for this exporter, which reads its configuration before it listens, to say it
// listens or to end.
Start started(support::Process& p) {
    Start got = Start::hung;
    support::poll_until(
        [&] {
            p.drain();
            if (p.err().find("listening on") != std::string::npos)
                got = Start::serving;
            else if (p.ended())
                got = Start::refused;
            return got != Start::hung;
        },
        10s);
    return got;
}

// The key names of yaml, "name:" at the start of a line after its indentation.
std::vector<std::string> keys_of(const std::string& yaml) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    while (at < yaml.size()) {
        std::size_t end = yaml.find('\n', at);
        if (end == std::string::npos) end = yaml.size();
        std::string line = yaml.substr(at, end - at);
        std::size_t first = line.find_first_not_of(' ');
        std::size_t colon = line.find(':');
        if (first != std::string::npos && colon != std::string::npos && line[first] != '-' &&
            colon > first)
            keys.push_back(line.substr(first, colon - first));
        at = end + 1;
    }
    return keys;
}

// The statuses of the scrapes that tell two servers' handling of a file apart.
std::vector<int> statuses(uint16_t port, bool tls, bool with_users) {
    const Certs& c = certs();
    std::string url =
        std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(port) + "/metrics";
    std::vector<std::vector<std::string>> certificates{{}};
    if (tls) {
        certificates.push_back({"--cert", c.client_crt, "--key", c.client_key});
        certificates.push_back({"--cert", c.stranger_crt, "--key", c.stranger_key});
    }
    std::vector<std::vector<std::string>> credentials{{}};
    if (with_users) {
        credentials.push_back({"-u", user + ":" + password});
        credentials.push_back({"-u", user + ":wrong"});
    }
    std::vector<int> got;
    for (const auto& cert : certificates)
        for (const auto& cred : credentials) {
            std::vector<std::string> args = cert;
            args.insert(args.end(), cred.begin(), cred.end());
            got.push_back(curl(args, url).status);
        }
    return got;
}

TEST(ExporterSideBySide, EveryFileTheNodeExporterTakesIsServedAlikeOrRefusedByKey) {
    NEED_CERTS();
    if (std::string(NODE_EXPORTER_PATH).empty())
        CANNOT_RUN() << "prometheus-node-exporter is not installed";
    const Certs& c = certs();
    const std::string tls = tls_section();
    const std::string ca = "  client_ca_file: " + c.ca + "\n";
    const std::string users = users_section();
    const std::string cases[] = {
        tls,
        tls + users,
        tls + "  client_auth_type: NoClientCert\n",
        tls + "  client_auth_type: RequestClientCert\n",
        tls + "  client_auth_type: RequireClientCert\n",
        tls + "  client_auth_type: RequireAnyClientCert\n",
        tls + "  client_auth_type: VerifyClientCertIfGiven\n" + ca,
        tls + "  client_auth_type: RequireAndVerifyClientCert\n" + ca,
        tls + "  client_auth_type: RequireAndVerifyClientCert\n" + ca +
            "  client_allowed_sans: [scraper.example]\n",
        tls + "  min_version: TLS10\n",
        tls + "  min_version: TLS11\n",
        tls + "  min_version: TLS12\n  max_version: TLS12\n",
        tls + "  min_version: TLS13\n",
        tls +
            "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
            "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n",
        tls + "  prefer_server_cipher_suites: false\n",
        tls + "  curve_preferences: [CurveP256, X25519]\n",
        tls + "http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n",
        tls + "http_server_config:\n  headers:\n    Content-Security-Policy: default-src 'none'\n",
        tls + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
        tls + "http_server_config:\n  http2: false\n",
        users,  // basic authentication over plain HTTP
        "",
        "tls_server_config:\n  cert_file: " + c.server_crt + "\n",  // no key
        tls + "  client_auth_type: Sometimes\n",
        tls + "no_such_key: 1\n",
    };
    int both_serve = 0, other_only = 0, plain_by_flag = 0;
    for (const std::string& yaml : cases) {
        SCOPED_TRACE(yaml);
        exporter_fixture::TempDir dir;
        std::string file = dir.write("web.yml", yaml);
        bool is_tls = yaml.find("tls_server_config") != std::string::npos;
        bool with_users = yaml.find("basic_auth_users") != std::string::npos;

        uint16_t other_port = support::free_port();
        support::Process other(NODE_EXPORTER_PATH,
                               {"prometheus-node-exporter", "--collector.disable-defaults",
                                "--web.listen-address=127.0.0.1:" + std::to_string(other_port),
                                "--web.config.file=" + file},
                               support::output_discarded);
        Start other_start = other_started(other, other_port);
        ASSERT_NE(other_start, Start::hung);
        support::ShmKey key;
        uint16_t port = support::free_port();
        std::vector<std::string> argv{
            "stat_exporter",     "-k", key.str(), "--listen", "127.0.0.1:" + std::to_string(port),
            "--web.config.file", file};
        support::Process mine(STAT_EXPORTER_PATH, argv);
        Start my_start = started(mine);
        ASSERT_NE(my_start, Start::hung);
        mine.drain();
        if (other_start != Start::serving) continue;
        if (my_start == Start::refused && with_users && !is_tls) {
            // Basic authentication over plain HTTP takes the command line's word here.
            ++plain_by_flag;
            argv.push_back("--web.basic-auth-without-tls");
            support::Process by_flag(STAT_EXPORTER_PATH, argv);
            ASSERT_EQ(started(by_flag), Start::serving) << by_flag.err();
            EXPECT_EQ(statuses(port, false, true), statuses(other_port, false, true));
            continue;
        }
        if (my_start == Start::refused) {
            ++other_only;
            int status = 0;
            ASSERT_TRUE(mine.wait_exit(5s, &status));
            EXPECT_TRUE(support::exited_with(status, 2)) << mine.err();
            bool names_a_key = false;
            for (const std::string& k : keys_of(yaml))
                names_a_key = names_a_key || mine.err().find(k) != std::string::npos;
            EXPECT_TRUE(names_a_key) << "refused without naming a key: " << mine.err();
            std::printf("taken by the node exporter, refused here: %s", mine.err().c_str());
            continue;
        }
        ++both_serve;
        EXPECT_EQ(statuses(port, is_tls, with_users), statuses(other_port, is_tls, with_users));
    }
    std::printf(
        "%d files served by both, %d with basic authentication over plain HTTP by the command "
        "line here, %d by the node exporter alone (refused by key here)\n",
        both_serve, plain_by_flag, other_only);
}

}  // namespace

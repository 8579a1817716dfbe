// Web configuration files shared with other exporters of a fleet: every key of the format
// either is honoured (with a warning line where the exporter takes it in a form of its own)
// or refused with a message that names the key and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "web_config.h"

namespace {

const std::string hash = "$2y$10$" + std::string(53, 'a');
const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
const std::string ecdhe_aead =
    "  cipher_suites:\n"
    "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
    "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
    "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
    "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
    "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
    "    - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256\n";

struct Verdict {
    std::string why, warnings;  // the message ("" accepted), the warning lines joined
    WebConfig config;
};

Verdict verdict_of(const std::string& text, bool plain_basic_auth = false) {
    support::TempDir dir("web_config_compat_test");
    dir.write("web.yml", text);
    Verdict v;
    v.why = read_web_config(dir.path + "/web.yml", &v.config, plain_basic_auth);
    for (const std::string& w : v.config.warnings) v.warnings += w + "\n";
    return v;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WebConfigCompat, FilesAcceptedAndHowTheyAreTaken) {
    struct Case {
        std::string text;
        std::string warning;  // a part of the warning lines, "" for none
        bool (*holds)(const WebConfig&);
    };
    const Case cases[] = {
        {tls + "  client_auth_type: RequestClientCert\n", "",
         [](const WebConfig& c) { return c.tls.client_auth == ClientAuth::request; }},
        {tls + "  client_auth_type: RequireClientCert\n",
         "tls_server_config.client_auth_type: RequireClientCert is taken as RequireAnyClientCert",
         [](const WebConfig& c) { return c.tls.client_auth == ClientAuth::require_any; }},
        {tls + "  min_version: TLS10\n",
         "tls_server_config.min_version: TLS10 is taken as TLS12: nothing below TLS 1.2",
         [](const WebConfig& c) {
             return c.tls.min_version == 12 && !has(c.tls.priority, "TLS1.1") &&
                    !has(c.tls.priority, "TLS1.0");
         }},
        {tls + "  min_version: TLS11\n  max_version: TLS12\n",
         "tls_server_config.min_version: TLS11 is taken as TLS12",
         [](const WebConfig& c) { return c.tls.max_version == 12; }},
        {tls + ecdhe_aead, "",
         [](const WebConfig& c) {
             return has(c.tls.priority,
                        ":-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-CIPHER-ALL:"
                        "+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305") &&
                    has(c.tls.priority, "%SERVER_PRECEDENCE");
         }},
        // TLS 1.3's suites are not chosen by the list: named, they change nothing.
        {tls + ecdhe_aead + "    - TLS_AES_128_GCM_SHA256\n    - TLS_CHACHA20_POLY1305_SHA256\n",
         "", [](const WebConfig& c) { return c.tls.cipher_suites.size() == 8; }},
        {tls + "  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]\n", "",
         [](const WebConfig& c) { return has(c.tls.priority, "+AES-128-CBC:-MAC-ALL:+SHA1"); }},
        {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305]\n"
               "  prefer_server_cipher_suites: false\n",
         "", [](const WebConfig& c) { return !has(c.tls.priority, "%SERVER_PRECEDENCE"); }},
        {tls + "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n", "",
         [](const WebConfig& c) {
             return has(c.tls.priority,
                        "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
                        "+GROUP-SECP521R1");
         }},
        {"tls_server_config:\n  cert: |\n    -----BEGIN CERTIFICATE-----\n"
         "  key: |\n    -----BEGIN PRIVATE KEY-----\n",
         "",
         [](const WebConfig& c) {
             return c.tls.enabled && c.tls.cert_file.empty() &&
                    has(c.tls.cert_pem, "BEGIN CERTIFICATE");
         }},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
               "  client_allowed_sans: [scraper.example.net, 192.0.2.7]\n",
         "", [](const WebConfig& c) { return c.tls.allowed_sans.size() == 2; }},
        // The exporter sends nosniff already; a blank header is one left unset.
        {tls + "http_server_config:\n  http2: true\n  headers:\n"
               "    X-Content-Type-Options: nosniff\n    X-Frame-Options: ''\n"
               "    Content-Security-Policy: \"default-src 'self'\"\n"
               "    X-XSS-Protection: 1; mode=block\n",
         "",
         [](const WebConfig& c) {
             return c.headers.size() == 2 && c.headers[0].first == "Content-Security-Policy" &&
                    c.headers[0].second == "default-src 'self'" &&
                    c.headers[1].first == "X-XSS-Protection";
         }},
        {tls + "rate_limit:\n  interval: 0s\n  burst: 10\n", "", nullptr},
        {tls + "rate_limit:\n  interval: 0\n", "", nullptr},
        {tls + "basic_auth_users:\n  alice: '" + hash +
             "'\nauth_excluded_paths: [/metrics, /table.json]\n",
         "", [](const WebConfig& c) { return c.auth_excluded_paths.size() == 2; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        Verdict v = verdict_of(k.text);
        EXPECT_EQ(v.why, "");
        if (k.warning.empty()) {
            EXPECT_EQ(v.warnings, "");
        } else {
            EXPECT_TRUE(has(v.warnings, k.warning)) << v.warnings;
        }
        if (k.holds != nullptr) {
            EXPECT_TRUE(k.holds(v.config)) << v.config.tls.priority;
        }
    }
}

TEST(WebConfigCompat, FilesRefusedWithTheKeyAndWhy) {
    const std::pair<std::string, std::string> cases[] = {
        {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
         "tls_server_config.cipher_suites: TLS_RSA_WITH_RC4_128_SHA is insecure"},
        {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256]\n",
         "tls_server_config.cipher_suites: TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 is insecure"},
        {tls + "  cipher_suites: [AES128-GCM-SHA256]\n",
         "tls_server_config.cipher_suites: 'AES128-GCM-SHA256' is no cipher suite name"},
        // Two key exchanges and two ciphers are four suites to GnuTLS.
        {tls + "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
               "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n",
         "tls_server_config.cipher_suites: GnuTLS offers every combination of the listed "
         "suites' key exchanges and ciphers, so this list would also offer "
         "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]\n",
         "tls_server_config.cipher_suites: lists no AES-GCM or ChaCha20-Poly1305 suite"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
         "tls_server_config.cipher_suites: lists no suite of TLS 1.2"},
        {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
         "tls_server_config.cipher_suites: must be a list"},
        {tls + "  curve_preferences: [X25519MLKEM768]\n",
         "tls_server_config.curve_preferences: X25519MLKEM768 is not offered by this build's "
         "TLS library"},
        {tls + "  curve_preferences: [P-256]\n",
         "tls_server_config.curve_preferences: 'P-256' is none of"},
        {tls + "  prefer_server_cipher_suites: maybe\n",
         "tls_server_config.prefer_server_cipher_suites: must be true or false"},
        {tls + "  min_version: TLS14\n", "tls_server_config.min_version: 'TLS14' is none of"},
        {tls + "  max_version: TLS10\n", "tls_server_config.max_version: TLS10 is never offered"},
        {tls + "  cert: x\n", "tls_server_config.cert: given beside cert_file; give one"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca\n"
               "  client_allowed_sans: [a]\n",
         "tls_server_config.client_allowed_sans: needs client_auth_type RequireAnyClientCert "
         "or RequireAndVerifyClientCert"},
        {tls + "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
         "http_server_config.headers.X-Content-Type-Options: 'sniff' would let browsers guess "
         "content types"},
        {tls + "rate_limit:\n  interval: 1s\n  burst: 5\n",
         "rate_limit.interval: a rate limit over all requests is not offered"},
        {tls + "rate_limit:\n  interval: soon\n", "rate_limit.interval: 'soon' is no duration"},
        {tls + "rate_limit:\n  burst: -1\n", "rate_limit.burst: must be a whole number"},
        {tls + "auth_excluded_paths: [metrics]\n", "auth_excluded_paths: 'metrics' is no path"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        Verdict v = verdict_of(text);
        EXPECT_EQ(v.why.substr(0, message.size()), message) << v.why;
        EXPECT_FALSE(v.config.tls.enabled);
    }
}

// Basic authentication over plain HTTP by the command line's word or the file's own key, so
// that one file serves exporters that know no such key.
TEST(WebConfigCompat, PlainBasicAuthByTheFlagOrTheKey) {
    const std::string users = "basic_auth_users:\n  alice: '" + hash + "'\n";
    EXPECT_TRUE(has(verdict_of(users).why, "--web.basic-auth-without-tls"));
    Verdict flag = verdict_of(users, true);
    EXPECT_EQ(flag.why, "");
    EXPECT_EQ(flag.config.users.size(), 1u);
    EXPECT_EQ(verdict_of(users + "http_server_config:\n  basic_auth_without_tls: true\n").why, "");
}

}  // namespace

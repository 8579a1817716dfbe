// The web configuration file as the exporter reads it: what it accepts, and for each fault
// the key that its message names; the client key under which connections are counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "listen.h"
#include "socket_owner.h"
#include "temp_dir.h"
#include "web_config.h"

namespace {

// Has the shape of a bcrypt hash: a prefix of 7 characters and 53 for salt and digest, 60 in all.
// These tests look at its form and never check a password against it.
const std::string hash = "$2y$10$" + std::string(53, 'a');

// The file's text in a file of its own beside a certificate and key (any bytes: they are
// read only by the TLS side).
struct ConfigFile {
    support::TempDir files{"web_config_test"};
    const std::string& dir = files.path;
    explicit ConfigFile(const std::string& text) { files.write("web.yml", text); }
    std::string path() const { return dir + "/web.yml"; }
};

// The file lives only as long as this call, so paths left in *out may point into a directory
// already removed. The tests compare such paths as text and do not open them.
std::string read(const std::string& text, WebConfig* out) {
    ConfigFile f(text);
    std::string why = read_web_config(f.path(), out);
    // Messages name paths; the tests compare what follows the directory.
    std::size_t at = why.find(f.dir);
    // The directory name differs on each run; the fixed word lets a case expect "DIR/web.yml: not
    // YAML".
    if (at != std::string::npos) why.replace(at, f.dir.size(), "DIR");
    return why;
}

TEST(WebConfig, AcceptsTheKeysThatMatter) {
    WebConfig c;
    ASSERT_EQ(read("tls_server_config:\n  cert_file: server.crt\n  key_file: /etc/x/server.key\n"
                   "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                   "  min_version: TLS13\n  max_version: TLS13\n"
                   "basic_auth_users:\n  alice: '" +
                       hash + "'\n  bob: " + hash +
                       "\n"
                       "http_server_config:\n  http2: false\n  headers:\n"
                       "    Strict-Transport-Security: max-age=31536000\n"
                       "    X-Frame-Options: deny\n",
                   &c),
              "");
    EXPECT_TRUE(c.tls.enabled);
    // The relative name comes back with a directory in front, and that directory is random, so
    // only the last part is compared. The absolute key path must come back unchanged.
    EXPECT_EQ(c.tls.cert_file.substr(c.tls.cert_file.rfind('/')), "/server.crt");
    EXPECT_EQ(c.tls.key_file, "/etc/x/server.key");
    EXPECT_EQ(c.tls.client_auth, ClientAuth::require_and_verify);
    EXPECT_EQ(c.tls.min_version, 13);
    ASSERT_EQ(c.users.size(), 2u);
    // Users keep the order of the file, and the hash reads the same with quotes (alice) and
    // without (bob).
    EXPECT_EQ(c.users[1].first, "bob");
    EXPECT_EQ(c.users[1].second, hash);
    ASSERT_EQ(c.headers.size(), 2u);
    EXPECT_EQ(c.headers[1].second, "deny");

    // c still holds the full configuration from above, so the first round also shows that reading
    // an empty file clears earlier settings.
    for (const char* empty : {"", "\n", "# nothing\n", "{}\n", "tls_server_config:\n"}) {
        SCOPED_TRACE(empty);
        EXPECT_EQ(read(empty, &c), "");
        EXPECT_FALSE(c.tls.enabled);
        EXPECT_TRUE(c.users.empty());
    }
}

TEST(WebConfig, EachFaultNamesItsKey) {
    const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"colour: red\n", "colour: unknown key"},
        {"- a\n- b\n", "the file is not a mapping of keys"},
        {"tls_server_config: [\n", "DIR/web.yml: not YAML"},
        {tls + "  cipher_suite: [x]\n", "tls_server_config.cipher_suite: unknown key"},
        {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file: missing"},
        {"tls_server_config:\n  key_file: a\n", "tls_server_config.cert_file: missing"},
        {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n",
         "tls_server_config.cert_file: must be a text"},
        {tls + "  client_auth_type: Sometimes\n",
         "tls_server_config.client_auth_type: 'Sometimes'"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
         "tls_server_config.client_ca_file: missing"},
        {tls + "  client_ca_file: ca\n", "tls_server_config.client_ca_file: given, but"},
        {tls + "  max_version: TLS11\n", "tls_server_config.max_version: TLS11 is never offered"},
        {tls + "  max_version: 1.3\n", "tls_server_config.max_version: '1.3' is none of"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "tls_server_config.min_version: above max_version"},
        {tls + "  cert_file: c\n", "tls_server_config.cert_file: given twice"},
        {tls + "basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: not a bcrypt"},
        {tls + "basic_auth_users:\n  alice: '$2y$03$" + std::string(53, 'a') + "'\n",
         "basic_auth_users.alice: not a bcrypt"},
        {tls + "basic_auth_users:\n  'a:b': '" + hash + "'\n", "basic_auth_users.a:b: a user"},
        {tls + "basic_auth_users: [alice]\n", "basic_auth_users: must be a mapping"},
        {"basic_auth_users:\n  alice: '" + hash + "'\n",
         "basic_auth_users: without tls_server_config the passwords cross the network in clear "
         "(--web.basic-auth-without-tls allows it)"},
        {tls + "http_server_config:\n  http3: true\n", "http_server_config.http3: unknown key"},
        {tls + "http_server_config:\n  http2: maybe\n",
         "http_server_config.http2: must be true or false"},
        {tls + "http_server_config:\n  headers:\n    Content-Type: text/html\n",
         "http_server_config.headers.Content-Type: set by the exporter itself"},
        {tls + "http_server_config:\n  headers:\n    'Bad Name': x\n",
         "http_server_config.headers.Bad Name: not a header name"},
        {tls + "http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: b\"\n",
         "http_server_config.headers.X-A: a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WebConfig got;
        std::string why = read(c.text, &got);
        EXPECT_EQ(why.substr(0, c.message.size()), c.message) << why;
        EXPECT_FALSE(got.tls.enabled);
    }
    WebConfig got;
    EXPECT_NE(read_web_config("/nonexistent/web.yml", &got).find("No such file"),
              std::string::npos);
}

TEST(WebConfig, TheContribFileIsValid) {
    WebConfig c;
    // CONTRIB_DIR is a string literal that the compiler joins with the file name.
    EXPECT_EQ(read_web_config(CONTRIB_DIR "/web.yml", &c), "");
    EXPECT_EQ(c.tls.client_auth, ClientAuth::require_and_verify);
    EXPECT_EQ(c.users.size(), 1u);
}

// The counterpart of the "without tls" fault above: the same users are accepted once the switch is
// set. The switch stands after the users in the file, so the verdict cannot depend on having read
// it first.
TEST(WebConfig, PlainBasicAuthWhenAskedFor) {
    WebConfig c;
    EXPECT_EQ(read("basic_auth_users:\n  alice: '" + hash +
                       "'\nhttp_server_config:\n  basic_auth_without_tls: true\n",
                   &c),
              "");
    EXPECT_TRUE(c.basic_auth_without_tls);
    EXPECT_EQ(c.users.size(), 1u);
}

sockaddr_storage address_of(const char* text) {
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        ss.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1);
        ss.ss_family = AF_INET6;
    }
    return ss;
}

ClientKey key_of(const char* text) {
    sockaddr_storage ss = address_of(text);
    return client_key(reinterpret_cast<sockaddr*>(&ss));
}

// The first pair shares its first four groups, which are 64 bits, and counts as one client; the
// second differs in the fourth group. An IPv4-mapped address must equal the plain IPv4 one,
// because a dual-stack socket reports IPv4 peers in the mapped form. IPv4 clients are told apart
// by the whole address.
TEST(ClientKey, AnIpv6ClientIsItsSlash64) {
    EXPECT_TRUE(key_of("2001:db8:1:2::1") == key_of("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_FALSE(key_of("2001:db8:1:2::1") == key_of("2001:db8:1:3::1"));
    EXPECT_TRUE(key_of("::ffff:192.0.2.7") == key_of("192.0.2.7"));
    EXPECT_FALSE(key_of("192.0.2.7") == key_of("192.0.2.8"));
    EXPECT_FALSE(key_of("::1") == key_of("127.0.0.1"));
}

// Only 127.0.0.0/8 and ::1 are looked up for their user; two users there are two clients.
TEST(ClientKey, OnLoopbackEachLocalUserIsAClientOfItsOwn) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true},      {"::ffff:127.0.0.2", true},
        {"::1", true},       {"128.0.0.1", false},       {"::2", false},
        {"::", false},       {"::ffff:10.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage ss = address_of(c.address);
        EXPECT_EQ(client_on_loopback(reinterpret_cast<sockaddr*>(&ss)), c.loopback);
    }
    ClientKey root = key_of("127.0.0.2"), nobody = root, unknown = root;
    root.user = user_of(0);
    nobody.user = user_of(65534);
    unknown.user = user_unknown;
    EXPECT_FALSE(root == nobody);
    EXPECT_FALSE(root == unknown);
    EXPECT_FALSE(root == key_of("127.0.0.2"));
}

TEST(Listen, WordsAndTheirAddresses) {
    struct Case {
        const char* word;
        const char* shown;  // null: refused
    };
    // The refused words cover an IPv6 address without brackets, where the port cannot be told from
    // the address, port 0, 65536 as one more than 16 bits hold, an empty port, IPv4 inside
    // brackets, a port alone, and a sign before the digits.
    const Case cases[] = {
        {"127.0.0.1:5002", "127.0.0.1:5002"},
        {"0.0.0.0:9", "0.0.0.0:9"},
        {"[::1]:5002", "[::1]:5002"},
        {"[::]:5002", "[::]:5002"},
        {"[fe80::1]:80", "[fe80::1]:80"},
        {"::1:5002", nullptr},
        {"[::1]:0", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:", nullptr},
        {"[127.0.0.1]:5", nullptr},
        {"5002", nullptr},
        {"1.2.3.4:+5", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::vector<ListenAddress> out;
        std::string why;
        bool ok = parse_listen(c.word, &out, &why);
        EXPECT_EQ(ok, c.shown != nullptr) << why;
        if (ok && c.shown != nullptr) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].text, c.shown);
            EXPECT_EQ(out[0].dual_stack, std::string(c.word) == "[::]:5002");
        }
    }
}

}  // namespace

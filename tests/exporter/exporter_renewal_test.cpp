// Certificates renewed on disk the way certbot renews them, new files behind links that are
// moved, are served by the running exporter without a signal; a renewal that does not load
// keeps the old pair and is said once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exporter_fixture.h"
#include "output.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tls_fixture;
using exporter_fixture::seconds_since;

// The subject of the certificate the exporter serves now, as openssl prints it
// ("subject=CN = ..."), or "" without a handshake.
std::string served_subject(uint16_t port) {
    std::string said;
    sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
           " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject",
       &said);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said;
}

// A directory laid out as certbot keeps one: archive/ holds every issue, live/ the links to
// the one in force.
struct Renewals {
    exporter_fixture::TempDir dir;
    int issued = 0;
    bool ok = true;
    std::string said;
    Renewals() {
        std::filesystem::create_directories(dir.path + "/archive");
        std::filesystem::create_directories(dir.path + "/live");
    }
    // A new certificate of the test CA with subject CN=name and a new key, and the links
    // moved to them: each link is made beside and renamed over the old one.
    void issue(const std::string& name, bool matching_key = true) {
        const Certs& c = certs();
        const std::string n = std::to_string(++issued);
        const std::string line =
            "cd " + dir.path + "/archive && exec 2>&1 && printf '" +
            "subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout privkey" +
            n + ".pem -out req.csr -subj /CN=" + name + " && openssl x509 -req -in req.csr -CA " +
            c.ca + " -CAkey " + c.dir.path + "/ca.key -CAcreateserial -out cert" + n +
            ".pem -days 2 -extfile san.ext" +
            (matching_key ? std::string() : " && cp " + c.stranger_key + " privkey" + n + ".pem");
        ok = sh(line, &said) && ok;
        for (const char* file : {"cert", "privkey"}) {
            std::string link = dir.path + "/live/" + file + ".pem";
            std::string fresh = link + ".new";
            std::filesystem::remove(fresh);
            std::filesystem::create_symlink("../archive/" + std::string(file) + n + ".pem", fresh);
            std::filesystem::rename(fresh, link);
        }
    }
    std::string tls_config() const {
        return "tls_server_config:\n  cert_file: " + dir.path +
               "/live/cert.pem\n  key_file: " + dir.path + "/live/privkey.pem\n";
    }
};

TEST(ExporterRenewal, RenewedCertificateServedWithoutASignal) {
    if (!certs().ok) FAIL() << "openssl could not make the certificates: " << certs().said;
    support::ShmKey key;
    Renewals live;
    live.issue("first");
    ASSERT_TRUE(live.ok) << live.said;
    WebExporter exp(key, live.tls_config());
    ASSERT_EQ(served_subject(exp.port()), "subject=CN = first");

    live.issue("second");
    ASSERT_TRUE(live.ok) << live.said;
    auto renewed = support::Clock::now();
    std::string subject;
    bool served = support::poll_until(
        [&] {
            subject = served_subject(exp.port());
            return subject == "subject=CN = second";
        },
        2s);
    EXPECT_TRUE(served) << "still " << subject << " after " << seconds_since(renewed) << " s";
    EXPECT_TRUE(exp.proc().wait_stderr("the certificate files changed and are read again", 1s))
        << exp.proc().err();

    // A renewal whose key is not the certificate's keeps the pair in force, and says so once
    // however many handshakes come.
    live.issue("third", false);
    ASSERT_TRUE(live.ok) << live.said;
    const std::string refusal = "the certificate files changed but do not load";
    EXPECT_TRUE(support::poll_until(
        [&] {
            served_subject(exp.port());
            exp.proc().drain();
            return exp.proc().err().find(refusal) != std::string::npos;
        },
        5s))
        << exp.proc().err();
    auto t0 = support::Clock::now();
    while (seconds_since(t0) < 2.5) EXPECT_EQ(served_subject(exp.port()), "subject=CN = second");
    exp.proc().drain();
    EXPECT_EQ(support::occurrences(exp.proc().err(), refusal), 1u) << exp.proc().err();

    // Mended by the next renewal, still without a signal.
    live.issue("fourth");
    ASSERT_TRUE(live.ok) << live.said;
    EXPECT_TRUE(support::poll_until(
        [&] { return served_subject(exp.port()) == "subject=CN = fourth"; }, 2s));
}

}  // namespace

// What the real stat_exporter writes to its standard error, as an operator reads it: one line
// with the cause for every way it ends, and nothing of clients that went (a connection closed
// before its TLS handshake, plain HTTP on a TLS port, a scrape given up), while a handshake
// that fails on its own is still told.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "harness.h"
#include "http_client.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_fixture;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ends proc with SIGTERM; its whole standard error.
std::string log_at_end(support::Process& proc) {
    proc.signal(SIGTERM);
    int status;
    EXPECT_TRUE(proc.wait_exit(10s, &status));
    EXPECT_TRUE(support::exited_with(status, 0));
    return proc.err();
}

// Waits until the exporter holds no more sockets than it did before (its listening sockets),
// that is, until it has closed every connection a test opened and let go.
void wait_until_closed(const support::Process& proc, int sockets_before) {
    EXPECT_TRUE(support::poll_until(
        [&] { return support::open_sockets(proc.pid()) <= sockets_before; }, 10s))
        << "the exporter still holds " << support::open_sockets(proc.pid()) << " sockets";
}

TEST(ExporterLog, EveryEndWritesOneLineWithItsCause) {
    struct Case {
        int signo;
        bool killed;  // by the signal itself, as its default would; else exit status 0
        const char* line;
    };
    const Case cases[] = {
        {SIGTERM, false, "stat_exporter: ending on SIGTERM"},
        {SIGINT, false, "stat_exporter: ending on SIGINT"},
        {SIGUSR1, true, "stat_exporter: ending on SIGUSR1"},
        {SIGUSR2, true, "stat_exporter: ending on SIGUSR2"},
        {SIGALRM, true, "stat_exporter: ending on SIGALRM"},
        {SIGHUP, true, "stat_exporter: ending on SIGHUP"},  // without a web configuration
    };
    support::ShmKey key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Exporter exp(key);
        exp.proc.signal(c.signo);
        int status;
        ASSERT_TRUE(exp.proc.wait_exit(10s, &status));
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
        } else {
            EXPECT_TRUE(support::exited_with(status, 0)) << status;
        }
        std::vector<std::string> lines = lines_of(exp.proc.err());
        ASSERT_EQ(lines.size(), 2u) << exp.proc.err();
        EXPECT_EQ(lines[0].rfind("stat_exporter: listening on 127.0.0.1:", 0), 0u);
        EXPECT_EQ(lines[1], c.line);
    }
}

// Over plain HTTP: a request given up before it was complete, requests whose clients went
// while their credentials were checked, and scrapes whose clients reset the connection
// instead of reading the answer.
TEST(ExporterLog, ClientsThatGoOverPlainHttpAreNotWritten) {
    support::ShmKey key;
    key.create(stat_table_size);
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    fill_amplifying(*t);
    tls_fixture::WebExporter exp(key, tls_fixture::users_section(10) +
                                          "http_server_config:\n  basic_auth_without_tls: true\n");
    const std::string wrong = "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                              tls_client::basic_auth(tls_fixture::user, "wrong") + "\r\n";
    const std::string right = "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                              tls_client::basic_auth(tls_fixture::user, tls_fixture::password) +
                              "\r\n";
    int sockets = support::open_sockets(exp.proc().pid());
    {
        support::Fd half(support::tcp_connect(exp.port()));
        ASSERT_TRUE(support::send_bytes(half, "GET /metrics HTTP/1.1\r\nHost: x\r\n"));
        shutdown(half, SHUT_WR);
        EXPECT_TRUE(support::closed_within(half, 10s));
    }
    for (int i = 0; i < 4; ++i) {
        int fd = support::tcp_connect(exp.port());
        ASSERT_TRUE(support::send_bytes(fd, wrong));
        if (i % 2 == 0)
            support::close_with_reset(fd);
        else
            close(fd);
    }
    for (int i = 0; i < 3; ++i) {
        int fd = support::non_reader("127.0.0.1", exp.port(), right);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(support::answer_begun(fd, 5s));
        support::close_with_reset(fd);
    }
    wait_until_closed(exp.proc(), sockets);
    std::vector<std::string> lines = lines_of(log_at_end(exp.proc()));
    // The start's warning of passwords in clear, the listening line and the end.
    EXPECT_EQ(lines.size(), 3u) << exp.proc().err();
}

// Over TLS: connections closed or reset before their handshake, one closed within its
// ClientHello, plain HTTP, and scrapes given up; then one handshake that fails on its own
// (a version the exporter does not offer), which alone is written.
TEST(ExporterLog, ClientsThatGoOverTlsAreNotWrittenAndAFailedHandshakeIs) {
    if (!tls_fixture::certs().ok) FAIL() << "openssl could not make the certificates";
    if (std::string(CURL_PATH).empty()) CANNOT_RUN() << "curl is not installed";
    support::ShmKey key;
    key.create(stat_table_size);
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    fill_amplifying(*t);
    // Checks of dear credentials, so that a client is gone before its answer is made.
    tls_fixture::WebExporter exp(key, tls_fixture::tls_section() + tls_fixture::users_section(10));
    const std::string wrong = "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                              tls_client::basic_auth(tls_fixture::user, "wrong") + "\r\n";
    const std::string right = "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                              tls_client::basic_auth(tls_fixture::user, tls_fixture::password) +
                              "\r\n";
    support::Process& proc = exp.proc();
    int sockets = support::open_sockets(proc.pid());
    for (const char* first_bytes : {"", "\x16\x03\x01\x00\x50\x01"}) {
        support::Fd fd(support::tcp_connect(exp.port()));
        ASSERT_TRUE(support::send_bytes(fd, first_bytes));
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(support::closed_within(fd, 10s));
    }
    support::close_with_reset(support::tcp_connect(exp.port()));
    EXPECT_EQ(http_client::request(exp.port(), "GET", "/metrics").status, 400);
    for (int i = 0; i < 3; ++i) {
        // Gone as soon as asked, while its credentials are checked.
        tls_client::NonReader gone(exp.port(), wrong, "127.0.0.1");
        ASSERT_TRUE(gone.ok());
    }
    for (int i = 0; i < 3; ++i) {
        tls_client::NonReader scrape(exp.port(), right, "127.0.0.1");
        ASSERT_TRUE(scrape.ok());
        EXPECT_TRUE(support::answer_begun(scrape.fd(), 5s));
        linger reset{1, 0};
        setsockopt(scrape.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    wait_until_closed(proc, sockets);
    EXPECT_EQ(proc.err().find("Error"), std::string::npos) << proc.err();

    tls_fixture::Curl old = tls_fixture::curl({"--tlsv1.1", "--tls-max", "1.1"}, exp.url());
    EXPECT_NE(old.rc, 0);
    EXPECT_TRUE(proc.wait_stderr(
        "stat_exporter: Error: received handshake message out of context.\n", 10s));
    std::vector<std::string> lines = lines_of(log_at_end(proc));
    EXPECT_EQ(lines.size(), 3u) << proc.err();
    EXPECT_EQ(proc.err().find("more since the last message"), std::string::npos) << proc.err();
}

}  // namespace

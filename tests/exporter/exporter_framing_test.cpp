// The framing of requests as the real stat_exporter reads it, over plain HTTP and over TLS:
// each request of the table is sent with another behind it on the same connection, and comes
// back with exactly one answer; when it is refused, the connection closes and the request
// behind it is never served, and when it is served, so is the one behind.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "harness.h"
#include "request_heads.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_fixture;

struct Answer {
    int status = 0;
    std::string body;
};

// The answers in bytes, one after another, each framed by its Content-Length; what cannot be
// read as an answer ends the list and is kept in *rest.
std::vector<Answer> answers_in(std::string bytes, std::string* rest) {
    std::vector<Answer> all;
    while (bytes.compare(0, 9, "HTTP/1.1 ") == 0) {
        std::size_t head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        std::string head = bytes.substr(0, head_end + 2);
        std::size_t at = head.find("\r\nContent-Length: ");
        if (at == std::string::npos) break;
        std::size_t length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
        if (bytes.size() < head_end + 4 + length) break;
        all.push_back({std::atoi(bytes.c_str() + 9), bytes.substr(head_end + 4, length)});
        bytes.erase(0, head_end + 4 + length);
    }
    *rest = bytes;
    return all;
}

struct Framing {
    const char* what;
    std::string request;  // its head and what follows it before the request behind
    int status;           // of its one answer; 200 when it is served
};

std::string get(const std::string& header_lines, const std::string& after = "",
                const std::string& version = "HTTP/1.1") {
    return "GET /metrics " + version + "\r\n" + header_lines + "\r\n" + after;
}

const std::vector<Framing>& framings() {
    using namespace std::string_literals;
    static const std::vector<Framing> table = {
        // Served: what RFC 9112 frames in one way only.
        {"plain request", get("Host: x\r\n"), 200},
        {"a body of Content-Length, skipped", get("Host: x\r\nContent-Length: 5\r\n", "hello"),
         200},
        {"two equal Content-Lengths",
         get("Host: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200},
        {"a Content-Length list of equal values",
         get("Host: x\r\nContent-Length: 5, 5\r\n", "hello"), 200},
        {"chunked", get("Host: x\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
         200},
        {"gzip, chunked", get("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 200},
        {"gzip and chunked on two lines",
         get("Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         200},
        {"chunk extension and trailer",
         get("Host: x\r\nTransfer-Encoding: chunked\r\n",
             "5;name=v\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
         200},
        {"an empty line before the request", "\r\n" + get("Host: x\r\n"), 200},
        {"bytes above 0x7F in a value", get("Host: x\r\nX-Name: caf\xc3\xa9\r\n"), 200},
        {"HTTP/1.0 without Host", get("Connection: keep-alive\r\n", "", "HTTP/1.0"), 200},
        // Refused with 400: read in more than one way, or in none.
        {"space before the colon beside a Content-Length",
         get("Host: x\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
        {"tab before the colon", get("Host: x\r\nTransfer-Encoding\t: chunked\r\n", "0\r\n\r\n"),
         400},
        {"Transfer-Encoding beside Content-Length",
         get("Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        {"two different Content-Lengths",
         get("Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400},
        {"a Content-Length list of different values",
         get("Host: x\r\nContent-Length: 5, 6\r\n", "hello!"), 400},
        {"Content-Length with a plus sign", get("Host: x\r\nContent-Length: +5\r\n", "hello"), 400},
        {"Content-Length below zero", get("Host: x\r\nContent-Length: -1\r\n"), 400},
        {"Content-Length not a number", get("Host: x\r\nContent-Length: abc\r\n"), 400},
        {"Content-Length past 64 bits",
         get("Host: x\r\nContent-Length: 99999999999999999999999\r\n"), 400},
        {"chunked, identity",
         get("Host: x\r\nTransfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), 400},
        {"chunked, then gzip on a line of its own",
         get("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n"),
         400},
        {"chunked twice", get("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"),
         400},
        {"gzip alone", get("Host: x\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n"), 400},
        {"Transfer-Encoding in HTTP/1.0",
         get("Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.0"), 400},
        {"NUL in a value", get("Host: x\r\nX-A: a\0b\r\n"s), 400},
        {"bare CR in a value", get("Host: x\r\nX-A: a\rb\r\n"), 400},
        {"a line ended by LF alone", get("Host: x\nX-A: a\r\n"), 400},
        {"DEL in a value", get("Host: x\r\nX-A: a\x7f\r\n"), 400},
        {"space inside a header name", get("Host: x\r\nX A: b\r\n"), 400},
        {"a header name with a character not of a token", get("Host: x\r\nX@A: b\r\n"), 400},
        {"an empty header name", get("Host: x\r\n: b\r\n"), 400},
        {"a header line without a colon", get("Host: x\r\nX-A\r\n"), 400},
        {"a folded line (obs-fold)", get("Host: x\r\nX-A: a\r\n b\r\n"), 400},
        {"Transfer-Encoding folded onto the next line",
         get("Host: x\r\nTransfer-Encoding:\r\n chunked\r\n", "0\r\n\r\n"), 400},
        {"two Host headers", get("Host: x\r\nHost: y\r\n"), 400},
        {"a Host value with a space", get("Host: a b\r\n"), 400},
        {"HTTP/1.1 without Host", get(""), 400},
        {"two spaces in the request line", "GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"NUL in the request target", "GET /met\0rics HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
        {"a chunk size that is no number",
         get("Host: x\r\nTransfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), 400},
        {"a chunk longer than its size",
         get("Host: x\r\nTransfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n"), 400},
        // Other refusals.
        {"a transfer coding not known",
         get("Host: x\r\nTransfer-Encoding: foo, chunked\r\n", "0\r\n\r\n"), 501},
        {"an HTTP version other than 1.0 and 1.1", get("Host: x\r\n", "", "HTTP/1.2"), 505},
    };
    return table;
}

const std::string behind = "GET /table.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Checks what came back on a connection that sent f's request and the request behind it.
void check_answers(const Framing& f, const std::string& got) {
    std::string rest;
    std::vector<Answer> answers = answers_in(got, &rest);
    EXPECT_EQ(rest, "") << "bytes that are no answer";
    bool served = f.status == 200;
    ASSERT_EQ(answers.size(), served ? 2u : 1u) << got.substr(0, 600);
    EXPECT_EQ(answers[0].status, f.status);
    if (served) {
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_EQ(answers[1].body.rfind("{\"present\":", 0), 0u) << answers[1].body;
    }
    if (!served) {
        EXPECT_EQ(answers[0].body.find("\"capacity\""), std::string::npos);
    }
}

TEST(ExporterFraming, EachRequestIsAnsweredOnceOverPlainHttp) {
    support::ShmKey key;
    Exporter exp(key);
    ASSERT_GE(framings().size(), 25u);
    for (const Framing& f : framings()) {
        SCOPED_TRACE(f.what);
        support::Fd fd(support::tcp_connect(exp.port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::send_bytes(fd, f.request + behind));
        check_answers(f, support::read_for(fd, 10s));
    }
}

TEST(ExporterFraming, EachRequestIsAnsweredOnceOverTls) {
    if (!tls_fixture::certs().ok) FAIL() << "openssl could not make the certificates";
    support::ShmKey key;
    tls_fixture::WebExporter exp(key, tls_fixture::tls_section());
    for (const Framing& f : framings()) {
        SCOPED_TRACE(f.what);
        bool handshake = false;
        std::string got =
            tls_client::exchange(exp.port(), f.request + behind, nullptr, 10, &handshake);
        ASSERT_TRUE(handshake);
        check_answers(f, got);
    }
}

// Heads up to the bound of the manual are served, and one byte or one line past it is 431.
TEST(ExporterFraming, HeadsUpToTheirBoundAreServed) {
    support::ShmKey key;
    Exporter plain(key);
    tls_fixture::WebExporter tls(key, tls_fixture::tls_section());
    const Framing cases[] = {
        {"bound of bytes", head_of(head_bound, 2), 200},
        {"bound of bytes and lines", head_of(head_bound, header_line_bound), 200},
        {"a byte past the bound", head_of(head_bound + 1, 2), 431},
        {"a line past the bound", head_of(head_bound / 2, header_line_bound + 1), 431},
    };
    for (const Framing& f : cases) {
        SCOPED_TRACE(f.what);
        support::Fd fd(support::tcp_connect(plain.port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::send_bytes(fd, f.request + behind));
        check_answers(f, support::read_for(fd, 10s));
        if (tls_fixture::certs().ok)
            check_answers(f, tls_client::exchange(tls.port(), f.request + behind, nullptr, 10));
    }
}

// Each request sent a byte at a time is framed as when it comes whole.
TEST(ExporterFraming, RequestsSentByteByByteAreFramedTheSame) {
    support::ShmKey key;
    Exporter exp(key);
    for (const Framing& f : framings()) {
        SCOPED_TRACE(f.what);
        support::Fd fd(support::connect_loopback(AF_INET, exp.port, true));
        ASSERT_GE(fd, 0);
        std::string all = f.request + behind;
        // Once refused, the connection may close before the rest is sent.
        for (char c : all)
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        check_answers(f, support::read_for(fd, 10s));
    }
}

}  // namespace

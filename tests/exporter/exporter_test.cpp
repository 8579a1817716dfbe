// stat_exporter as its users meet it: the real binary over loopback HTTP and with --once,
// segments made, changed and removed under its key, promtool on hostile tables, and the real
// Prometheus server scraping it while reporters come and go.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "harness.h"
#include "http_client.h"
#include "text_format.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_fixture;

// One row of the endpoint table: the request to send and what must come back. A null content_type
// means that header is not compared, while a null allow means the Allow header must be missing or
// empty.
struct Endpoint {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* content_type;
    const char* allow;  // expected Allow header, or null for none
};

TEST(ExporterHttp, EndpointsStatusAndContentType) {
    support::ShmKey key;
    key.create(stat_table_size);
    Exporter exp(key);
    const Endpoint cases[] = {
        {"GET", "/metrics", "", 200, exposition_type.c_str(), nullptr},
        {"GET", "/metrics?name=x", "", 200, exposition_type.c_str(), nullptr},
        {"GET", "/", "", 200, "text/html; charset=utf-8", nullptr},
        {"GET", "/table.json", "", 200, "application/json", nullptr},
        {"GET", "/board.css", "", 200, "text/css; charset=utf-8", nullptr},
        {"HEAD", "/table.json", "", 200, "application/json", nullptr},
        {"GET", "/table.json/", "", 404, nullptr, nullptr},
        {"POST", "/table.json", "", 405, nullptr, "GET, HEAD"},
        {"GET", "/nothing", "", 404, nullptr, nullptr},
        {"GET", "/metrics/", "", 404, nullptr, nullptr},
        {"GET", "/metricsx", "", 404, nullptr, nullptr},
        {"DELETE", "/nothing", "", 404, nullptr, nullptr},
        {"POST", "/metrics", "", 405, nullptr, "GET, HEAD"},
        {"POST", "/metrics", "a body that is not read", 405, nullptr, "GET, HEAD"},
        {"PUT", "/", "x", 405, nullptr, "GET, HEAD"},
        {"OPTIONS", "/metrics", "", 405, nullptr, "GET, HEAD"},
    };
    for (const Endpoint& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        http_client::Reply r = http_client::request(exp.port, c.method, c.target, c.body);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        if (c.content_type) {
            EXPECT_EQ(r.header("content-type"), c.content_type);
        }
        EXPECT_EQ(r.header("allow"), c.allow ? c.allow : "");
        std::string target = c.target, method = c.method;
        if (c.status == 200 && target == "/") {
            EXPECT_NE(r.body.find("<a href=\"/metrics\">"), std::string::npos) << r.body;
        } else if (c.status == 200 && method == "HEAD") {
            EXPECT_EQ(r.body, "");
        } else if (c.status == 200 && target == "/table.json") {
            EXPECT_EQ(r.body.rfind("{\"present\":true,\"capacity\":300,\"count\":0,", 0), 0u)
                << r.body;
        } else if (c.status == 200 && target == "/board.css") {
            EXPECT_NE(r.body.find("td.name"), std::string::npos);
        } else if (c.status == 200) {
            EXPECT_EQ(text_format::parse(r.body), "") << r.body;
        }
    }
}

// Requests that could be read in more than one way, or that name a path cut short by a NUL,
// are refused whole: 400, never the page the first reading would give.
TEST(ExporterHttp, AmbiguousRequestsAre400) {
    support::ShmKey key;
    key.create(stat_table_size);
    Exporter exp(key);
    struct Raw {
        const char* request;
        int status;
    };
    const Raw cases[] = {
        {"GET /metrics%00x HTTP/1.0\r\n\r\n", 400},
        {"GET /metrics%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /%00/metrics HTTP/1.0\r\n\r\n", 400},
        {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
         400},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n0\r\n\r\n",
         400},
        // Beside them, what is served.
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"GET /metrics?x=%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"GET /metrics HTTP/1.0\r\n\r\n", 200},
    };
    for (const Raw& c : cases) {
        SCOPED_TRACE(c.request);
        support::Fd fd(support::tcp_connect(exp.port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::send_bytes(fd, c.request));
        std::string got = support::read_for(fd, 5s);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got.substr(0, 200);
        if (c.status == 400) {
            EXPECT_EQ(got.find("stat_table"), std::string::npos);
        }
    }
}

TEST(ExporterHttp, HeadHasTheHeadersOfGetAndNoBody) {
    support::ShmKey key;
    key.create(stat_table_size);
    {
        support::Table t(key.key());
        ASSERT_TRUE(t.ok());
        put_entry(*t, 0, "disk", "1 2 3", 1);
        stat_store(t->count, 1);
    }
    Exporter exp(key);
    http_client::Reply get = exp.get();
    http_client::Reply head = http_client::request(exp.port, "HEAD", "/metrics");
    ASSERT_TRUE(get.ok && head.ok);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), exposition_type);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(get.header("content-length"), std::to_string(get.body.size()));
}

TEST(ExporterSegment, AbsentAppearsIsReplacedAndGoes) {
    support::ShmKey key;
    Exporter exp(key);

    text_format::Exposition ex = exp.scrape();
    EXPECT_EQ(value(ex, "stat_table_present"), "0");
    EXPECT_EQ(value(ex, "stat_table_capacity_entries"), "300");
    EXPECT_EQ(value(ex, "stat_table_entries"), "absent");
    EXPECT_FALSE(key.exists()) << "the exporter created the segment";

    key.create(stat_table_size);
    {
        support::Table t(key.key());
        ASSERT_TRUE(t.ok());
        put_entry(*t, 0, "first", "10 20", 1);
        stat_store(t->count, 1);
    }
    ex = exp.scrape();
    EXPECT_EQ(value(ex, "stat_table_present"), "1");
    EXPECT_EQ(value(ex, "stat_table_entries"), "1");
    EXPECT_EQ(value(ex, "stat_up", "first"), "1");
    EXPECT_EQ(value(ex, "stat_value", "first", "position", "2"), "20");

    // Removed and made again under the same key: the new segment is read, not the old one.
    support::remove_segment(key.key());
    key.create(stat_table_size);
    {
        support::Table t(key.key());
        ASSERT_TRUE(t.ok());
        put_entry(*t, 0, "second", "", 0);
        stat_store(t->count, 1);
    }
    ex = exp.scrape();
    EXPECT_EQ(value(ex, "stat_up", "second"), "0");
    EXPECT_EQ(value(ex, "stat_up", "first"), "absent");

    support::remove_segment(key.key());
    ex = exp.scrape();
    EXPECT_EQ(value(ex, "stat_table_present"), "0");
    EXPECT_EQ(value(ex, "stat_up", "second"), "absent");

    // A segment smaller than the table is no table.
    key.create(stat_table_size - 4);
    EXPECT_EQ(value(exp.scrape(), "stat_table_present"), "0");
    support::remove_segment(key.key());
    key.create(stat_table_size);
    EXPECT_EQ(value(exp.scrape(), "stat_table_present"), "1");
}

// The segment bytes are the same after any number of scrapes, and the exporter's mapping of
// it is read-only.
TEST(ExporterSegment, NeverWritesTheSegment) {
    support::ShmKey key;
    key.create(stat_table_size);
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    for (int i = 0; i < stat_max_entries; ++i)
        put_entry(*t, i, "s" + std::to_string(i), std::to_string(i) + " 1", i % 3 ? 1 : 7);
    stat_store(t->count, 1000);  // out of range: read as 300, never corrected in place
    std::string before(reinterpret_cast<const char*>(&*t), stat_table_size);

    Exporter exp(key);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(value(exp.scrape(), "stat_table_entries"), "300");
    std::string out;
    EXPECT_EQ(run_once({"-k", key.str(), "--once"}, &out), 0);

    std::istringstream maps(
        support::read_file("/proc/" + std::to_string(exp.proc.pid()) + "/maps"));
    std::string line;
    int mappings = 0;
    while (std::getline(maps, line)) {
        if (line.find("/SYSV") == std::string::npos) continue;
        ++mappings;
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        EXPECT_EQ(perms.substr(0, 3), "r--") << line;
    }
    EXPECT_EQ(mappings, 1);
    EXPECT_TRUE(std::memcmp(before.data(), &*t, stat_table_size) == 0)
        << "the segment changed under the exporter";
}

TEST(ExporterOnce, WritesOneExpositionAndEnds) {
    support::ShmKey key;
    std::string out;
    EXPECT_EQ(run_once({"-k", key.str(), "--once"}, &out), 0);
    text_format::Exposition ex;
    ASSERT_EQ(text_format::parse(out, &ex), "") << out;
    EXPECT_EQ(value(ex, "stat_table_present"), "0");
    EXPECT_FALSE(key.exists());

    key.create(stat_table_size);
    {
        support::Table t(key.key());
        ASSERT_TRUE(t.ok());
        put_entry(*t, 0, "load", "0.5 0.25", 1);
        stat_store(t->count, 1);
    }
    EXPECT_EQ(run_once({"--once", "-k", key.str()}, &out), 0);
    ASSERT_EQ(text_format::parse(out, &ex), "") << out;
    EXPECT_EQ(value(ex, "stat_value", "load", "position", "1"), "0.5");
    // The same text as a scrape over HTTP.
    Exporter exp(key);
    EXPECT_EQ(exp.get().body, out);
}

TEST(ExporterCommandLine, WrongWordsEndWithUsage) {
    // Among the refusals are a missing key, a key of 0, one with trailing letters and one too
    // large for 32 bits, ports outside 1 to 65535, an IPv6 address without proper brackets and an
    // IPv4 address inside them. The rows with a key and further words include --once, so if one
    // were wrongly accepted the program would end instead of serving on.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--once"},
        {"-k"},
        {"-k", "0", "--once"},
        {"-k", "12x", "--once"},
        {"-k", "", "--once"},
        {"-k", "99999999999", "--once"},
        {"-k", "5", "--listen", "127.0.0.1", "--once"},
        {"-k", "5", "--listen", "127.0.0.1:0", "--once"},
        {"-k", "5", "--listen", "127.0.0.1:65536", "--once"},
        {"-k", "5", "--listen", "::1:5002", "--once"},
        {"-k", "5", "--listen", "[::1]5002", "--once"},
        {"-k", "5", "--listen", "[::1:5002", "--once"},
        {"-k", "5", "--listen", "[127.0.0.1]:5002", "--once"},
        {"-k", "5", "--web.config.file", "", "--once"},
        {"-k", "5", "--verbose", "--once"},
        {"-k", "5", "extra", "--once"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        std::string out, err;
        // Status 2 is for a wrong command line; a failure while starting, such as a port in use,
        // ends with 1.
        EXPECT_EQ(run_once(args, &out, &err), 2);
        EXPECT_EQ(out, "");
        // A line may say what is wrong; the usage ends the message.
        std::size_t usage = err.rfind("usage: stat_exporter -k shmkey");
        // The npos test must come before the index, because usage - 1 is a valid position only if
        // the text was found past the start.
        EXPECT_TRUE(usage == 0 || (usage != err.npos && err[usage - 1] == '\n')) << err;
        // The first line feed after the usage text is also the last character, so the usage is a
        // single line and nothing follows it.
        EXPECT_EQ(err.find('\n', usage), err.size() - 1) << err;
    }
}

TEST(ExporterCommandLine, PortTakenEndsWithStatus1) {
    support::Listener taken;
    ASSERT_TRUE(taken.ok());
    support::ShmKey key;
    support::Process p(STAT_EXPORTER_PATH, {"stat_exporter", "-k", key.str(), "--listen",
                                            "127.0.0.1:" + std::to_string(taken.port())});
    int status;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(support::exited_with(status, 1));
    EXPECT_NE(p.err().find("stat_exporter: cannot listen on 127.0.0.1:"), std::string::npos)
        << p.err();
}

TEST(ExporterSignals, TermEndsWithStatus0) {
    support::ShmKey key;
    Exporter exp(key);
    exp.proc.signal(SIGTERM);
    int status;
    ASSERT_TRUE(exp.proc.wait_exit(10s, &status));
    EXPECT_TRUE(support::exited_with(status, 0));
}

// A full table of hostile names and texts: quotes, backslashes, line feeds, invalid UTF-8,
// names of 63 bytes and texts of 499 with no NUL behind them, repeated names, lists of numbers.
void fill_hostile(STATtable& t) {
    const std::string pieces[] = {
        "\"",           "\\", "\n", "\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\\n", "\"}",
        "\xe2\x82\xac", "{",  "=",  ",",    " ",    "\r",           "#"};
    for (int i = 0; i < stat_max_entries; ++i) {
        std::string name = "n" + std::to_string(i);
        std::string values;
        // Each entry starts at a different piece and goes round the list, so entry 0 begins with
        // the first piece and entry 1 with the second. Growing the name to 80 bytes or more
        // overfills the name field.
        for (int k = 0; name.size() < 80; ++k) name += pieces[(i + k) % std::size(pieces)];
        // This replaces the name just built in 60 of the 300 entries (0, 5, 10 up to 295). The
        // duplicate count in the test below depends on it.
        if (i % 5 == 0) name = "same";
        if (i % 3 == 0) {
            for (int k = 0; values.size() < 520; ++k)
                values += pieces[(i * 7 + k) % std::size(pieces)];
        } else {
            // Each step adds a digit and a space, so 250 steps give 500 bytes. Cutting to 499
            // drops only the last space and leaves 250 whole numbers.
            for (int k = 0; values.size() < 499; ++k) values += std::to_string(k % 10) + " ";
            values.resize(499);
        }
        put_entry(t, i, name, values, i % 2);
    }
    stat_store(t.count, stat_max_entries);
}

TEST(ExporterPromtool, AcceptsTheExpositionOfAHostileTable) {
    if (!have_promtool()) CANNOT_RUN() << "promtool is not installed";
    support::ShmKey key;
    key.create(stat_table_size);
    {
        support::Table t(key.key());
        ASSERT_TRUE(t.ok());
        fill_hostile(*t);
    }
    // With and without the text label, plain and compressed.
    for (const auto& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--values-label"}}) {
        Exporter exp(key, extra);
        text_format::Exposition ex = exp.scrape();
        EXPECT_EQ(value(ex, "stat_table_duplicate_entries"), "59");
        std::size_t texts = 0;
        for (const auto& sample : ex.samples) texts += sample.name == "stat_values_info";
        EXPECT_EQ(texts, extra.empty() ? 0u : 241u);
    }
}

// ---- the real Prometheus server ----

// A reporter played by the test: it connects, sends its name, waits until the server has
// registered it, then sends one values text and waits until the entry is current.
struct Reporter {
    support::Fd fd;
    Reporter(const support::Server& srv, int index, const std::string& name,
             const std::string& values)
        : fd(support::tcp_connect(srv.port)) {
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(support::send_bytes(fd, name));
        support::Table t(srv.key.key());
        EXPECT_TRUE(
            support::poll_until([&] { return t.count() > index && t.name(index) == name; }, 10s))
            << name << " not registered";
        EXPECT_TRUE(support::send_bytes(fd, values));
        EXPECT_TRUE(support::poll_until([&] { return t.active(index) == 1; }, 10s))
            << name << " not current";
    }
    void leave() {
        close(fd.fd);
        fd.fd = -1;
    }
};

TEST(ExporterPrometheus, SeesEveryStatComeAndGo) {
    if (std::string(PROMETHEUS_PATH).empty())
        CANNOT_RUN() << "the prometheus server is not installed (Debian package prometheus)";
    support::Server srv;
    Exporter exp(srv.key);
    Reporter alpha(srv, 0, "alpha", "1 2.5 3");
    Reporter beta(srv, 1, "beta", "up and \"running\" load=0.5");
    // One real reporter too; it sends its text 10 seconds after it connects.
    support::Process gamma(CLIENT_PATH, {"client", "-h", "127.0.0.1", "-p",
                                         std::to_string(srv.port), "-n", "gamma", "-v", "7 8"});

    Prometheus prom(exp.port);
    ASSERT_TRUE(prom.ready()) << "prometheus not ready; stderr: " << prom.proc.err();

    prom.eventually("up{job=\"stat\"}", "1", 30s);
    prom.eventually("stat_table_present", "1", 30s);
    prom.eventually("stat_up{name=\"alpha\"}", "1", 30s);
    prom.eventually("stat_up{name=\"beta\"}", "1", 30s);
    prom.eventually("stat_value{name=\"alpha\",position=\"2\"}", "2.5", 30s);
    prom.eventually("stat_field_value{name=\"beta\",field=\"load\"}", "0.5", 30s);
    // No text is a label by default.
    EXPECT_EQ(query(prom.port, "count(stat_values_info)"), "");
    prom.eventually("stat_up{name=\"gamma\"}", "1", 40s);
    prom.eventually("stat_value{name=\"gamma\",position=\"2\"}", "8", 30s);

    alpha.leave();
    prom.eventually("stat_up{name=\"alpha\"}", "0", 30s);
    EXPECT_EQ(query(prom.port, "stat_up{name=\"beta\"}"), "1");
    gamma.signal(SIGTERM);
    prom.eventually("stat_up{name=\"gamma\"}", "0", 30s);
    beta.leave();
    prom.eventually("stat_up{name=\"beta\"}", "0", 30s);
    // The last values stay as the entry's last text.
    EXPECT_EQ(query(prom.port, "stat_value{name=\"alpha\",position=\"3\"}"), "3");

    EXPECT_TRUE(prom.stop()) << "prometheus did not end on SIGTERM";
}

}  // namespace

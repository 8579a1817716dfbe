// stat_exporter at fleet scale, on the real binary: the series set stays the same while texts
// change (also under the real Prometheus), a table built for amplification and clients that
// never read stay within the stated bounds, slow and idle connections block no scrape, gzip
// when asked, and names that differ only in invalid bytes stay distinct everywhere.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connections.h"
#include "exporter_fixture.h"
#include "exposition.h"
#include "gunzip.h"
#include "non_reader.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_fixture;
using support::Clock;

// A table whose texts have every shape: numbers, fields, words, and names with invalid bytes.
void fill_shapes(STATtable& t, int round) {
    std::string r = std::to_string(round);
    put_entry(t, 0, "cpu", r + " " + std::to_string(round * 7 % 13) + " 0.5", 1);
    put_entry(t, 1, "load", "one=" + r + " five=" + r + ".5 state ok", 1);
    put_entry(t, 2, "motd", "hello " + r + " times", round % 2);
    put_entry(t, 3, "bad\xff", "x=" + r, 1);
    put_entry(t, 4, "bad\xfe", r, 1);
    stat_store(t.count, 5);
}

// What each test here starts from: a segment under a key of its own, attached and filled by
// fill, then an exporter for the key (with extra arguments) on a free port. The segment goes
// with the key.
struct FilledExporter {
    support::ShmKey key;
    support::Table table;
    Exporter exp;
    explicit FilledExporter(const std::function<void(STATtable&)>& fill,
                            const std::vector<std::string>& extra = {})
        : table(created(key)), exp(filled(key, table, fill), extra) {}

   private:
    static key_t created(const support::ShmKey& key) {
        key.create(stat_table_size);
        return key.key();
    }
    // The key, once the table is filled: the exporter starts on a table already written.
    static const support::ShmKey& filled(const support::ShmKey& key, support::Table& table,
                                         const std::function<void(STATtable&)>& fill) {
        if (table.ok()) fill(*table);
        return key;
    }
};

// The tables most tests start from.
void shapes_of_round_1(STATtable& t) {
    fill_shapes(t, 1);
}
void amplifying(STATtable& t) {
    fill_amplifying(t);
}

// A text's changes never change the series; with --values-label every new text is a new one.
TEST(ExporterSeries, TheSetStaysWhileTextsChange) {
    FilledExporter f(shapes_of_round_1);
    ASSERT_TRUE(f.table.ok());
    Exporter& plain = f.exp;
    Exporter labelled(f.key, {"--values-label"});
    std::vector<std::string> first = series(plain.scrape());
    std::set<std::vector<std::string>> labelled_sets;
    for (int round = 2; round < 12; ++round) {
        // Only the values change, as a reporter's do between its reports.
        fill_shapes(*f.table, round);
        EXPECT_EQ(series(plain.scrape()), first) << "round " << round;
        labelled_sets.insert(series(labelled.scrape()));
    }
    EXPECT_EQ(labelled_sets.size(), 10u);
    // The numbers are there, by position and by field.
    text_format::Exposition ex = plain.scrape();
    EXPECT_EQ(value(ex, "stat_value", "cpu", "position", "3"), "0.5");
    EXPECT_EQ(value(ex, "stat_field_value", "load", "field", "five"), "11.5");
    EXPECT_EQ(value(ex, "stat_field_value", "bad\\xFF", "field", "x"), "11");
    EXPECT_EQ(value(ex, "stat_value", "motd"), "absent");
}

// Under the real Prometheus, texts changing every 100 ms add no series after the first scrape.
TEST(ExporterSeries, PrometheusAddsNoSeriesAfterTheFirstScrape) {
    if (std::string(PROMETHEUS_PATH).empty())
        CANNOT_RUN() << "the prometheus server is not installed (Debian package prometheus)";
    FilledExporter f(shapes_of_round_1);
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 2; !stop; ++round) {
            fill_shapes(*f.table, round);
            std::this_thread::sleep_for(100ms);
        }
    });
    Prometheus prom(exp.port);
    bool ready = prom.ready();
    EXPECT_TRUE(ready) << "prometheus not ready; stderr: " << prom.proc.err();
    if (ready) {
        prom.eventually("count_over_time(scrape_series_added{job=\"stat\"}[1h]) >= bool 12", "1",
                        60s);
        // The first scrape added every series it held, and no scrape added any since.
        prom.eventually(
            "sum_over_time(scrape_series_added{job=\"stat\"}[1h]) - scrape_samples_scraped", "0",
            10s);
        EXPECT_EQ(query(prom.port, "min_over_time(up{job=\"stat\"}[1h])"), "1");
        // The texts did change meanwhile.
        EXPECT_NE(query(prom.port, "changes(stat_value{name=\"cpu\",position=\"1\"}[1h]) > 5"), "");
    }
    stop = true;
    writer.join();
}

// The longest exposition a reporter can ask for (fill_amplifying) stays within the stated
// bound in bytes and series, and compressed it is small.
TEST(ExporterAmplification, TheLongestTableStaysWithinItsBound) {
    FilledExporter f(amplifying);
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    http_client::Reply r = exp.get();
    ASSERT_EQ(r.status, 200);
    text_format::Exposition ex = checked(r.body);
    EXPECT_LE(ex.samples.size(), 300u * (1 + numbers_per_stat_max) + 6);
    EXPECT_EQ(value(ex, "stat_table_numbers_left_out"), std::to_string(300 * (250 - 30)));
    EXPECT_LE(r.body.size(), exposition_max(ExpositionOptions{}));
    http_client::Reply z = exp.get("/metrics", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(z.header("content-encoding"), "gzip");
    EXPECT_LT(z.body.size(), r.body.size() / 10);
    std::printf("longest exposition: %zu bytes, %zu series, %zu bytes gzip (bound %zu)\n",
                r.body.size(), ex.samples.size(), z.body.size(),
                exposition_max(ExpositionOptions{}));
}

TEST(ExporterAmplification, ClientsThatNeverReadHoldBoundedMemory) {
    FilledExporter f(amplifying);
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    long before = exp.rss_kb();
    // 64 clients from 64 addresses, each asking while the table holds another text, so that
    // no two of them could share a body.
    std::deque<support::Fd> clients;
    for (int i = 0; i < 64; ++i) {
        fill_amplifying(*f.table, i + 1);
        std::string source = "127.0.2." + std::to_string(i + 1);
        int fd = support::non_reader(source.c_str(), exp.port,
                                     "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_GE(fd, 0);
        clients.emplace_back(fd);
        // Each one's request is read before the next table: it has its answer's first bytes.
        EXPECT_TRUE(support::answer_begun(fd, 5s)) << "client " << i << " got no answer";
    }
    long held = exp.rss_kb();
    // A scrape from elsewhere is still answered, and whole.
    http_client::Reply r = exp.get("/metrics", "", "127.0.3.1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_format::parse(r.body), "");
    clients.clear();
    long after = -1;
    support::poll_until(
        [&] {
            after = exp.rss_kb();
            return exp.get().status == 200 && after <= held;
        },
        10s);
    std::printf(
        "exporter VmRSS: %ld kB before, %ld kB with 64 non-reading clients, %ld kB after"
        " (bound %ld kB)\n",
        before, held, after, rss_bound_kb());
    EXPECT_LE(held, rss_bound_kb());
    EXPECT_LE(after, rss_bound_kb());
}

TEST(ExporterClients, SlowAndIdleConnectionsBlockNoScrape) {
    FilledExporter f(shapes_of_round_1);
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    // 64 connections from one address that send their request line one byte a second, and 64
    // from another that were answered and stay open, idle, asking to be kept alive.
    const std::string slow_request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    std::deque<support::Fd> slow, idle;
    for (int i = 0; i < 64; ++i) {
        slow.emplace_back(support::tcp_connect_from("127.0.0.1", exp.port));
        ASSERT_GE(slow.back(), 0);
        send(slow.back(), "G", 1, MSG_NOSIGNAL);
    }
    for (int i = 0; i < 64; ++i) {
        idle.emplace_back(support::tcp_connect_from("127.0.0.3", exp.port));
        ASSERT_GE(idle.back(), 0);
        send(idle.back(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 49,
             MSG_NOSIGNAL);
    }
    auto t0 = Clock::now();
    http_client::Reply r = exp.get("/metrics", "", "127.0.0.2");
    double answered = seconds_since(t0);
    EXPECT_EQ(r.status, 200);
    // Blocked, it would wait for a deadline to free a connection.
    EXPECT_LT(answered, request_deadline_seconds / 2.0);
    std::printf("scrape answered in %.3f s beside 64 slow and 64 idle connections\n", answered);

    // The slow ones are closed by the request deadline however steadily they send, the idle
    // ones by the idle timeout.
    std::vector<bool> slow_closed(64, false), idle_closed(64, false);
    double last_slow = 0, last_idle = 0;
    std::size_t next_byte = 1;
    t0 = Clock::now();
    while (seconds_since(t0) < request_deadline_seconds + 5) {
        int open = 0;
        for (int i = 0; i < 64; ++i) {
            if (!slow_closed[i] && closed_by_peer(slow[i])) {
                slow_closed[i] = true;
                last_slow = seconds_since(t0);
            }
            if (!idle_closed[i] && closed_by_peer(idle[i])) {
                idle_closed[i] = true;
                last_idle = seconds_since(t0);
            }
            open += !slow_closed[i] + !idle_closed[i];
        }
        if (open == 0) break;
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 64; ++i)
            if (!slow_closed[i])
                send(slow[i], slow_request.data() + next_byte % slow_request.size(), 1,
                     MSG_NOSIGNAL);
        ++next_byte;
    }
    std::printf("last slow connection closed after %.1f s, last idle one after %.1f s\n", last_slow,
                last_idle);
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(slow_closed[i]) << "slow connection " << i << " still open";
        EXPECT_TRUE(idle_closed[i]) << "idle connection " << i << " still open";
    }
    EXPECT_EQ(exp.get().status, 200);
}

struct EncodingCase {
    const char* accept;  // the Accept-Encoding line, or null for none
    bool gzip;
};

TEST(ExporterGzip, CompressedWhenAskedAndTheSameText) {
    FilledExporter f(amplifying);
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    const EncodingCase cases[] = {
        {nullptr, false},
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip;q=0", false},
        {"gzip; q=0.0", false},
        {"identity", false},
        {"*", true},
        {"*;q=0", false},
        {"br, *", true},
        {"gzip;q=0, *", false},
        {"deflate", false},
        {"", false},
    };
    for (const char* path : {"/metrics", "/", "/table.json"}) {
        std::string plain = exp.get(path).body;
        for (const EncodingCase& c : cases) {
            SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + (c.accept ? c.accept : "none"));
            std::string headers =
                c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
            http_client::Reply r = exp.get(path, headers);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.header("vary"), "Accept-Encoding");
            EXPECT_EQ(r.header("content-encoding"), c.gzip ? "gzip" : "");
            std::string body = r.body;
            if (c.gzip) {
                ASSERT_TRUE(gunzip(r.body, &body));
                EXPECT_LT(r.body.size(), plain.size());
            }
            EXPECT_EQ(body, plain);
            http_client::Reply head = http_client::request(exp.port, "HEAD", path, "", headers);
            EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
            EXPECT_EQ(head.header("content-encoding"), r.header("content-encoding"));
        }
    }
    http_client::Reply z = exp.get("/metrics", "Accept-Encoding: gzip\r\n");
    std::printf("full table: %zu bytes plain, %zu gzip\n", exp.get().body.size(), z.body.size());
}

// The inside of every JSON string field "key":"..." in order, unescaped.
std::vector<std::string> json_strings(const std::string& json, const std::string& key) {
    std::vector<std::string> all;
    std::string open = "\"" + key + "\":\"";
    for (std::size_t at = json.find(open); at != json.npos; at = json.find(open, at)) {
        at += open.size();
        std::string s;
        while (at < json.size() && json[at] != '"') {
            if (json[at] == '\\' && at + 1 < json.size()) {
                char e = json[++at];
                if (e == 'u' && at + 4 < json.size()) {
                    s += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
                    at += 4;
                } else {
                    s += e;  // \" and \\ only
                }
            } else {
                s += json[at];
            }
            ++at;
        }
        all.push_back(s);
    }
    return all;
}

// Names that one replacement character would merge, or that an escape could forge.
const std::vector<std::string> close_names = {
    "a\x80", "a\x81", "a\\x80", "a\xef\xbf\xbd", "a\xff", "a\\\\x80", "a\n", "a\\n", "a"};

TEST(ExporterNames, DistinctBytesStayDistinctEverywhere) {
    FilledExporter f(
        [](STATtable& t) {
            for (std::size_t i = 0; i < close_names.size(); ++i)
                put_entry(t, static_cast<int>(i), close_names[i], std::to_string(i), 1);
            stat_store(t.count, static_cast<int32_t>(close_names.size()));
        },
        {"--values-label"});
    ASSERT_TRUE(f.table.ok());
    Exporter& exp = f.exp;
    text_format::Exposition ex = exp.scrape();
    std::vector<std::string> up_labels;
    for (const auto& s : ex.samples)
        if (s.name == "stat_up") up_labels.push_back(s.label("name"));
    ASSERT_EQ(up_labels.size(), close_names.size());
    EXPECT_EQ(value(ex, "stat_table_duplicate_entries"), "0");
    for (std::size_t i = 0; i < close_names.size(); ++i) {
        std::string bytes;
        EXPECT_TRUE(text_format::unmap(up_labels[i], &bytes)) << up_labels[i];
        EXPECT_EQ(bytes, close_names[i]);
        // Each one's own number and text under its own name.
        EXPECT_EQ(value(ex, "stat_value", up_labels[i], "position", "1"), std::to_string(i));
        EXPECT_EQ(value(ex, "stat_values_info", up_labels[i], "values", std::to_string(i)), "1");
    }
    // The board's JSON names them as the series do.
    http_client::Reply j = exp.get("/table.json");
    EXPECT_EQ(json_strings(j.body, "name"), up_labels);
    EXPECT_EQ(up_labels[0], "a\\x80");
    EXPECT_EQ(up_labels[2], "a\\\\x80");
}

}  // namespace

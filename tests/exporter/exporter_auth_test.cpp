// stat_exporter's basic authentication as a scraper and an attacker meet it over TLS: right,
// wrong and missing credentials, plain HTTP only by the file's word, and the cost of wrong
// ones to the host.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "connections.h"
#include "exporter_fixture.h"
#include "harness.h"
#include "output.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using support::Clock;
using namespace tls_fixture;
using exporter_fixture::seconds_since;

// The Authorization line of credentials whose password is cut by a NUL: the check must see
// the whole of it.
std::string nul_and_junk() {
    return tls_client::basic_auth(user, password + std::string(1, '\0') + "junk");
}

TEST(ExporterAuth, RightWrongAndMissingCredentials) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section() +
                             "http_server_config:\n  headers:\n"
                             "    Strict-Transport-Security: max-age=31536000\n");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // A password cut short by a NUL, to a check and then beside the remembered one.
    const std::string cut = nul_and_junk().substr(0, nul_and_junk().size() - 2);
    const Case cases[] = {
        {{"-H", cut}, 401},
        {{"-u", user + ":" + password}, 200},
        {{"-u", user + ":" + password}, 200},  // from the cache of accepted credentials
        {{"-H", cut}, 401},
        {{"-u", user + ":wrong"}, 401},
        {{"-u", "intruder:" + password}, 401},
        {{"-u", user + ":"}, 401},
        {{}, 401},
        {{"-H", "Authorization: Bearer " + password}, 401},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.empty() ? "no credentials" : k.args[1]);
        std::vector<std::string> a = k.args;
        a.push_back("-i");
        for (const char* path : {"/metrics", "/", "/nowhere"}) {
            Curl got = curl(a, exp.url(path));
            int want = k.status == 200 && std::string(path) == "/nowhere" ? 404 : k.status;
            EXPECT_EQ(got.status, want) << path << ": " << got.err;
            EXPECT_NE(got.out.find("Strict-Transport-Security: max-age=31536000\r\n"),
                      std::string::npos);
            bool challenged =
                got.out.find("WWW-Authenticate: Basic realm=\"stat_exporter\"") != got.out.npos;
            EXPECT_EQ(challenged, want == 401) << got.out.substr(0, 400);
        }
    }
}

TEST(ExporterAuth, PlainHttpOnlyWhenTheFileSaysSo) {
    support::ShmKey key;
    exporter_fixture::TempDir dir;
    // Refused at start without the file's word.
    std::string refused = dir.write("refused.yml", users_section());
    uint16_t port = support::free_port();
    support::Process p(STAT_EXPORTER_PATH,
                       {"stat_exporter", "-k", key.str(), "--listen",
                        "127.0.0.1:" + std::to_string(port), "--web.config.file", refused});
    int status;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(support::exited_with(status, 2));
    EXPECT_NE(p.err().find("basic_auth_users:"), std::string::npos) << p.err();

    std::string allowed = dir.write(
        "allowed.yml", users_section() + "http_server_config:\n  basic_auth_without_tls: true\n");
    exporter_fixture::Exporter exp(key, {"--web.config.file", allowed});
    EXPECT_NE(exp.proc.err().find("warning: basic authentication over plain HTTP"),
              std::string::npos)
        << exp.proc.err();
    EXPECT_EQ(exp.get().status, 401);
    EXPECT_EQ(exp.get("/metrics", tls_client::basic_auth(user, password)).status, 200);
    EXPECT_EQ(exp.get("/metrics", tls_client::basic_auth(user, "wrong")).status, 401);
}

// Threads that send wrong passwords, each request on a new TLS connection, one thread per
// entry of sources, each sending its next request pace after its last (or when its last is
// answered, if later), until ended; the answers counted by status, and the connections the
// exporter closed before their handshake (a client that holds its share of connections).
struct WrongPasswordFlood {
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, not_let_in{0}, accepted{0}, refused{0}, busy{0};
    std::atomic<long> closed_unanswered{0};  // let in, then closed before an answer
    std::vector<std::thread> threads;
    WrongPasswordFlood(uint16_t port, const std::vector<std::string>& sources,
                       support::Millis pace) {
        for (std::size_t i = 0; i < sources.size(); ++i)
            threads.emplace_back([this, port, pace, i, source = sources[i]] {
                auto next = Clock::now() + static_cast<int>(i) * 5ms;
                for (long n = 0; !stop; ++n) {
                    std::this_thread::sleep_until(next);
                    next = std::max(next + pace, Clock::now());
                    // A new guess each time: none is refused from the memory of failures.
                    std::string wrong = tls_client::basic_auth(
                        user, "guess " + std::to_string(i) + "." + std::to_string(n));
                    // The exporter answers every request within its deadline, also one that
                    // waits for a check (slow in a sanitizer build).
                    tls_client::Reply r = tls_client::get(port, "/metrics", wrong, source.c_str(),
                                                          request_deadline_seconds + 2);
                    int s = r.status;
                    ++sent;
                    not_let_in += !r.handshake;
                    closed_unanswered += r.handshake && s == 0;
                    accepted += s == 200;
                    refused += s == 401;
                    busy += s == 503;
                }
            });
    }
    ~WrongPasswordFlood() { end(); }
    void end() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// A request that waits for a check is answered (401, or 503 when its check does not begin in
// time), never left to its connection's deadline: 34 clients of blocks of their own, each
// with a wrong password for a hash of cost 14 (half a second or more per check) at once.
TEST(ExporterAuth, EveryRequestWaitingForACheckIsAnswered) {
    support::ShmKey key;
    exporter_fixture::TempDir dir;
    std::string dear = support::bcrypt_matching_nothing(14);
    ASSERT_FALSE(dear.empty());
    std::string web = dir.write("web.yml", "basic_auth_users:\n  " + user + ": '" + dear +
                                               "'\nhttp_server_config:\n"
                                               "  basic_auth_without_tls: true\n");
    exporter_fixture::Exporter exp(key, {"--web.config.file", web});
    std::vector<int> status(34, -1);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < status.size(); ++i)
        clients.emplace_back([&, i] {
            std::string source = "127." + std::to_string(i + 1) + ".6.1";
            status[i] =
                exp.get("/metrics", tls_client::basic_auth(user, "wrong"), source.c_str()).status;
        });
    for (auto& t : clients) t.join();
    int unauthorized = 0, busy = 0;
    for (std::size_t i = 0; i < status.size(); ++i) {
        EXPECT_TRUE(status[i] == 401 || status[i] == 503) << "client " << i << ": " << status[i];
        unauthorized += status[i] == 401;
        busy += status[i] == 503;
    }
    std::printf("%d answered 401, %d 503\n", unauthorized, busy);
}

// Right scrapes from 127.0.0.2, 4 a second, beside 200 wrong passwords a second from 64
// clients on 16 addresses of another /24 or of the scraper's own, or 50 a second from 16
// clients on the scraper's own address (twice the connections the exporter holds from one
// address within its share); the scraper's credentials remembered, remembered across a SIGHUP
// that leaves the users as they are, or forgotten before each scrape by a new hash of the
// same password.
TEST(ExporterAuth, WrongPasswordFloodLeavesScrapesAnswered) {
    NEED_CERTS();
    enum Then { nothing, same_file_again, new_hash_each_scrape };
    enum From { other_block, own_block, own_address };
    struct Case {
        const char* what;
        From from;
        Then then;
    };
    const Case cases[] = {
        {"16 addresses", other_block, nothing},
        {"16 addresses, SIGHUP", other_block, same_file_again},
        {"16 addresses, forgotten", other_block, new_hash_each_scrape},
        {"16 addresses of its /24, forgotten", own_block, new_hash_each_scrape},
        {"own address, SIGHUP", own_address, same_file_again},
        {"own address, forgotten", own_address, new_hash_each_scrape},
    };
    const std::string right = tls_client::basic_auth(user, password);
    int all_scrapes = 0, all_answered = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        support::ShmKey key;
        // Cost 10: each check of a wrong password is some tens of milliseconds of CPU.
        WebExporter exp(key, tls_section() + users_section(10));
        ASSERT_EQ(tls_client::get(exp.port(), "/metrics", right).status, 200);
        auto read_again = [&](const std::string& yaml) {
            std::size_t before = support::occurrences(exp.proc().err(), "read again");
            if (!yaml.empty()) std::ofstream(exp.config, std::ios::trunc) << yaml;
            exp.proc().signal(SIGHUP);
            EXPECT_TRUE(exp.proc().wait_output(
                [&](const std::string&, const std::string& err) {
                    return support::occurrences(err, "read again") > before;
                },
                10s));
        };
        std::vector<std::string> sources;
        // The scraper's own /24 floods from addresses beside its own, 127.0.0.2.
        for (int i = 0; i < (k.from == own_address ? 16 : 64); ++i)
            sources.push_back(k.from == own_address ? std::string("127.0.0.2")
                              : k.from == own_block ? "127.0.0." + std::to_string(i % 16 + 3)
                                                    : "127.0.2." + std::to_string(i % 16 + 1));
        WrongPasswordFlood flood(exp.port(), sources, 320ms);
        double cpu0 = support::cpu_seconds(exp.proc().pid());
        auto t0 = Clock::now();
        double slowest = 0;
        int answered = 0, answered_busy = 0, within_second = 0, scrapes = 0, scrapes_not_let_in = 0;
        while (seconds_since(t0) < 6) {
            if (k.then == new_hash_each_scrape) read_again(tls_section() + users_section(10));
            if (k.then == same_file_again && scrapes == 8) read_again("");
            auto s0 = Clock::now();
            tls_client::Reply r = tls_client::get(exp.port(), "/metrics", right, "127.0.0.2");
            double took = seconds_since(s0);
            slowest = std::max(slowest, took);
            // Beside 16 clients of its own address the scraper finds its address's share
            // taken, and is let in beyond it.
            ++scrapes;
            scrapes_not_let_in += !r.handshake;
            answered += r.status == 200;
            answered_busy += r.status == 503;
            // Right credentials are never refused, whatever the flood.
            EXPECT_TRUE(r.status == 200 || r.status == 503 || r.status == 0) << r.status;
            within_second += r.status == 200 && took < 1.0;
            std::this_thread::sleep_for(250ms);
        }
        double wall = seconds_since(t0), cpu = support::cpu_seconds(exp.proc().pid()) - cpu0;
        flood.end();
        std::printf(
            "%s: %ld wrong requests in %.1f s (%ld not let in, %ld closed before their answer, "
            "%ld answered 401, %ld 503); %d of %d scrapes answered, %d within 1 s, %d 503 (%d "
            "not let in), the slowest in %.3f s; exporter CPU %.2f s a second\n",
            k.what, flood.sent.load(), wall, flood.not_let_in.load(),
            flood.closed_unanswered.load(), flood.refused.load(), flood.busy.load(), answered,
            scrapes, within_second, answered_busy, scrapes_not_let_in, slowest, cpu / wall);
        EXPECT_EQ(flood.accepted, 0);
        // Every request the exporter let in is answered. Beside the scraper on its own
        // address, the flood's connections give their places to newcomers: one that had not
        // sent its request yet may be closed before it, or not let in.
        EXPECT_EQ(flood.refused + flood.busy + flood.closed_unanswered,
                  flood.sent - flood.not_let_in);
        if (k.from != own_address) {
            EXPECT_EQ(flood.not_let_in, 0);
            EXPECT_EQ(flood.closed_unanswered, 0);
        }
        EXPECT_LT(slowest, request_deadline_seconds / 2.0);
        // The checks run on at most auth_workers threads, beside the one that serves.
        EXPECT_LT(cpu / wall, auth_workers + 1 + 0.25);
        if (k.from == own_address) {
            // Nothing tells the scraper from the flood of its own address and user: it takes
            // a connection's place from the flood, which makes more as fast as they go (and
            // may take it back before the scraper's request), and a new check competes with
            // the flood's for its client's share of the checks (busy while the flood holds
            // it). How often either wins depends on the machine's speed.
            if (k.then != new_hash_each_scrape) {
                EXPECT_GE(answered * 4, scrapes * 3) << answered << " of " << scrapes;
            }
            continue;
        }
        all_scrapes += scrapes;
        all_answered += answered;
    }
    EXPECT_GE(all_answered * 100, all_scrapes * 99)
        << all_answered << " of " << all_scrapes << " scrapes answered";
}

// The same wrong credentials again cost no check while the file is unchanged; once it is read
// again with a hash they match, they are let in.
TEST(ExporterAuth, ARepeatedFailureCostsNoCheckUntilTheFileIsReadAgain) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section(10));
    const std::string next_password = "battery staple";
    auto cpu_of_ten = [&](bool same, int want) {
        double cpu0 = support::cpu_seconds(exp.proc().pid());
        for (int i = 0; i < 10; ++i) {
            std::string pw = same ? next_password : next_password + std::to_string(i);
            EXPECT_EQ(
                tls_client::get(exp.port(), "/metrics", tls_client::basic_auth(user, pw)).status,
                want);
        }
        return support::cpu_seconds(exp.proc().pid()) - cpu0;
    };
    double distinct = cpu_of_ten(false, 401), repeated = cpu_of_ten(true, 401);
    std::printf("CPU of 10 different wrong passwords %.3f s, of one 10 times %.3f s\n", distinct,
                repeated);
    EXPECT_LT(repeated, distinct / 3);
    std::size_t before = support::occurrences(exp.proc().err(), "read again");
    std::ofstream(exp.config, std::ios::trunc) << tls_section() << "basic_auth_users:\n  " << user
                                               << ": '" << bcrypt(next_password, 10) << "'\n";
    exp.proc().signal(SIGHUP);
    ASSERT_TRUE(exp.proc().wait_output(
        [&](const std::string&, const std::string& err) {
            return support::occurrences(err, "read again") > before;
        },
        10s));
    cpu_of_ten(true, 200);
}

// A failure costs what a check of the dearest hash does, whoever the user: a wrong user is
// checked against a hash as dear, a wrong password of a cheaper user's hash is made up to that
// cost. So the CPU it costs the exporter tells the user no more than the time to its answer
// does.
TEST(ExporterAuth, WrongUserCostsWhatAWrongPasswordDoes) {
    NEED_CERTS();
    support::ShmKey key;
    const std::string cheap = "cheap";
    WebExporter exp(key, tls_section() + users_section(10) + "  " + cheap + ": '" +
                             bcrypt(password, 6) + "'\n");
    auto cpu_of = [&](const std::string& who, const std::string& pw) {
        double cpu0 = support::cpu_seconds(exp.proc().pid());
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(tls_client::get(exp.port(), "/metrics",
                                      tls_client::basic_auth(who, pw + std::to_string(i)))
                          .status,
                      401);
        return support::cpu_seconds(exp.proc().pid()) - cpu0;
    };
    double wrong_password = cpu_of(user, "wrong"), wrong_user = cpu_of("intruder", password),
           wrong_cheap = cpu_of(cheap, "wrong");
    std::printf(
        "CPU of 10 wrong passwords %.3f s, of 10 wrong users %.3f s, of 10 wrong passwords of "
        "the cost-6 user %.3f s\n",
        wrong_password, wrong_user, wrong_cheap);
    // Without the decoys a wrong user would cost no bcrypt at all, a hundredth or less, and a
    // wrong password of the cost-6 user a sixteenth.
    for (double other : {wrong_user, wrong_cheap}) {
        EXPECT_GT(other, wrong_password / 2);
        EXPECT_LT(other, wrong_password * 2);
    }
    EXPECT_EQ(
        tls_client::get(exp.port(), "/metrics", tls_client::basic_auth(cheap, password)).status,
        200);
}

}  // namespace

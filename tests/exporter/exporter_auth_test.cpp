// stat_exporter's basic authentication as a scraper and an attacker meet it over TLS: right,
// wrong and missing credentials, plain HTTP only by the file's word, and the cost of wrong
// ones to the host.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "exporter_fixture.h"
#include "harness.h"
#include "server.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using support::Clock;
using namespace tls_fixture;
using exporter_fixture::seconds_since;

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
    const Case cases[] = {
        {{"-u", user + ":" + password}, 200},
        {{"-u", user + ":" + password}, 200},  // from the cache of accepted credentials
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

TEST(ExporterAuth, WrongPasswordFloodLeavesScrapesAnswered) {
    NEED_CERTS();
    support::ShmKey key;
    // Cost 10: each check of a wrong password is some tens of milliseconds of CPU.
    WebExporter exp(key, tls_section() + users_section(10));
    const std::string right = tls_client::basic_auth(user, password);
    ASSERT_EQ(tls_client::get(exp.port(), "/metrics", right).status, 200);

    // 200 requests a second with wrong passwords, each on a new connection, from 64 clients
    // on 16 addresses, each sending its next request 320 ms after its last (or when its last
    // is answered, if later).
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, accepted{0}, refused{0}, busy{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 64; ++i)
        flood.emplace_back([&, i] {
            std::string source = "127.0.2." + std::to_string(i % 16 + 1);
            auto next = Clock::now() + i * 5ms;
            for (long n = 0; !stop; ++n) {
                std::this_thread::sleep_until(next);
                next = std::max(next + 320ms, Clock::now());
                std::string wrong = tls_client::basic_auth(user, "guess " + std::to_string(n));
                // The exporter answers every request within its deadline, also one that
                // waits for a check behind a queue of them (slow in a sanitizer build).
                int s = tls_client::get(exp.port(), "/metrics", wrong, source.c_str(),
                                        request_deadline_seconds + 2)
                            .status;
                ++sent;
                accepted += s == 200;
                refused += s == 401;
                busy += s == 503;
            }
        });
    double cpu0 = support::cpu_seconds(exp.proc().pid());
    auto t0 = Clock::now();
    double slowest = 0;
    int answered = 0, scrapes = 0;
    while (seconds_since(t0) < 6) {
        auto s0 = Clock::now();
        int status = tls_client::get(exp.port(), "/metrics", right, "127.0.0.2").status;
        slowest = std::max(slowest, seconds_since(s0));
        ++scrapes;
        answered += status == 200;
        std::this_thread::sleep_for(250ms);
    }
    double wall = seconds_since(t0), cpu = support::cpu_seconds(exp.proc().pid()) - cpu0;
    stop = true;
    for (auto& t : flood) t.join();
    std::printf(
        "%ld wrong requests in %.1f s (%ld answered 401, %ld 503); %d of %d scrapes "
        "answered, the slowest in %.3f s; exporter CPU %.2f s a second\n",
        sent.load(), wall, refused.load(), busy.load(), answered, scrapes, slowest, cpu / wall);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(refused + busy, sent);
    EXPECT_EQ(answered, scrapes);
    EXPECT_LT(slowest, request_deadline_seconds / 2.0);
    // The checks run on at most auth_workers threads, beside the one that serves.
    EXPECT_LT(cpu / wall, auth_workers + 1 + 0.25);
}

// A wrong user is checked against a hash as dear as the users' own: the CPU it costs the
// exporter tells it from a wrong password no more than the time to its answer does.
TEST(ExporterAuth, WrongUserCostsWhatAWrongPasswordDoes) {
    NEED_CERTS();
    support::ShmKey key;
    WebExporter exp(key, tls_section() + users_section(10));
    auto cpu_of = [&](const std::string& who, const std::string& pw) {
        double cpu0 = support::cpu_seconds(exp.proc().pid());
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(tls_client::get(exp.port(), "/metrics",
                                      tls_client::basic_auth(who, pw + std::to_string(i)))
                          .status,
                      401);
        return support::cpu_seconds(exp.proc().pid()) - cpu0;
    };
    double wrong_password = cpu_of(user, "wrong"), wrong_user = cpu_of("intruder", password);
    std::printf("CPU of 10 wrong passwords %.3f s, of 10 wrong users %.3f s\n", wrong_password,
                wrong_user);
    // Without the decoy a wrong user would cost no bcrypt at all, a hundredth or less.
    EXPECT_GT(wrong_user, wrong_password / 2);
    EXPECT_LT(wrong_user, wrong_password * 2);
}

}  // namespace

// Registration stays fair while one address floods: a reporter of another address
// registers, and keeps its entry current, however many connections the flooder makes,
// whether they close right after their name or stay open. Each prints one "stress:" line
// with the reporter's registration times (figures, not verdicts: speed is the benchmarks').
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stress_support.h"

using namespace support;
using namespace stress;

namespace {

struct FloodPlan {
    int threads = 4;
    bool new_names = false;  // each connection under a name never used before
    bool hold = false;       // keep each connection open (up to `held` a thread)
    int held = 200;
};

// Threads that connect from 127.0.0.2, write a name and close (or hold), without pause.
class PeerFlood {
   public:
    PeerFlood(uint16_t port, const FloodPlan& plan) {
        for (int k = 0; k < plan.threads; ++k)
            threads_.emplace_back([this, port, plan, k] {
                std::vector<int> open;
                for (long seq = 0; !stop_.load(std::memory_order_relaxed); ++seq) {
                    int s = tcp_connect_from("127.0.0.2", port);
                    if (s < 0) continue;
                    std::string name = plan.new_names
                                           ? "churn-" + std::to_string(k) + "-" + std::to_string(seq)
                                           : "flood-" + std::to_string(seq % 50);
                    ssize_t ignored = write(s, name.data(), name.size());
                    (void)ignored;
                    ++connections_;
                    if (!plan.hold) {
                        close(s);
                        continue;
                    }
                    open.push_back(s);
                    if (static_cast<int>(open.size()) > plan.held) {
                        close(open.front());
                        open.erase(open.begin());
                    }
                }
                for (int s : open) close(s);
            });
    }
    ~PeerFlood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    long connections() const { return connections_.load(); }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<long> connections_{0};
    std::vector<std::thread> threads_;
};

// 20 reporters of 127.0.0.3 one after another, each registered and current with its text
// before the next; returns each one's milliseconds from connect to its entry current.
std::vector<double> register_reporters(Server& srv, const Table& t, int n, int* failed) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        std::string name = "fair-" + std::to_string(i), text = "up " + std::to_string(i);
        auto start = std::chrono::steady_clock::now();
        Fd r(tcp_connect_from("127.0.0.3", srv.port));
        if (r.fd < 0 || !send_bytes(r, name)) {
            ++*failed;
            continue;
        }
        bool named = poll_until([&] { return entry_of(t, name) >= 0; }, 60s);
        // The text must come in a read of its own, after the name's.
        usleep(100000);
        bool current = named && send_bytes(r, text) && poll_until(
                                                            [&] {
                                                                int e = entry_of(t, name);
                                                                return e >= 0 && t.active(e) == 1 &&
                                                                       t.values(e) == text;
                                                            },
                                                            60s);
        if (!current) ++*failed;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               start)
                         .count() -
                     100.0);
    }
    return ms;
}

void run_case(const char* label, const FloodPlan& plan) {
    Server srv(free_port(), stress_options());
    ASSERT_TRUE(srv.proc.pid() > 0);
    LogWatch log(srv.proc);  // reads the log as it comes, so that the server never waits on it
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    int failed = 0;
    std::vector<double> ms;
    long flooded = 0;
    {
        PeerFlood flood(srv.port, plan);
        ASSERT_TRUE(poll_until([&] { return flood.connections() > 2000; }, 30s));
        ms = register_reporters(srv, t, 20 * scale(), &failed);
        flooded = flood.connections();
    }
    EXPECT_EQ(failed, 0) << "reporters of 127.0.0.3 not registered and current";
    std::sort(ms.begin(), ms.end());
    double median = ms.empty() ? 0 : ms[ms.size() / 2], worst = ms.empty() ? 0 : ms.back();
    std::printf("stress: fairness %s: %zu registrations of 127.0.0.3 beside %ld flood connections: "
                "median %.1f ms, worst %.1f ms\n",
                label, ms.size(), flooded, median, worst);
    // Nothing of the flood outlives it.
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 30s));
}

}  // namespace

TEST(Fairness, AReporterRegistersBesideAPeerThatConnectsNamesAndCloses) {
    run_case("connect-name-close from 4 threads", {});
}

TEST(Fairness, AReporterRegistersBesideAPeerChurningNewNames) {
    run_case("connect-new-name-close from 8 threads", {.threads = 8, .new_names = true});
}

TEST(Fairness, AReporterRegistersBesideAPeerHoldingNamedConnections) {
    run_case("connect-name-hold from 4 threads", {.hold = true});
}

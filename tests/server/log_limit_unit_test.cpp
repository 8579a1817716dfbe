// Unit tests of the server's log bounds on an injected clock: the refusal lines' limiter
// (log.h) and the per-peer connect and exit lines (peer_log.h), with the summary lines they
// write read back from the standard error stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "output.h"
#include "peer_log.h"
#include "stderr_capture.h"

using server_test::StderrCapture;
using support::occurrences;

namespace {

std::string prefix() {
    return "Brellix-" + std::to_string(getpid()) + ": ";
}

PeerKey ipv4_peer(const std::string& dotted) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, ("::ffff:" + dotted).c_str(), &a), 1) << dotted;
    return peer_key(a);
}

PeerKey ipv6_peer(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return peer_key(a);
}

// ---- the refusal lines ----------------------------------------------------------------------

struct KindSummary {
    Limited kind;
    const char* what;  // as the summary line names the kind
};

const KindSummary kinds[] = {
    {Limited::nread, "Nread"},
    {Limited::empty_name, "Empty STAT name"},
    {Limited::table_full, "Sorry"},
    {Limited::too_many_workers, "Too many workers"},
    {Limited::not_allowed, "Not allowed"},
    {Limited::name_busy, "Too many connections for"},
    {Limited::reused, "Entry"},
    {Limited::displaced, "Silent connection gives way to"},
};
static_assert(std::size(kinds) == limited_kinds);

// Each kind writes its first five lines of a window, counts the rest and tells them in one
// line once the window is over; then a new window opens with a full burst.
TEST(ServerLogLimiter, EachKindWritesABurstAndOneSummaryAWindow) {
    for (const KindSummary& k : kinds) {
        LogLimiter limiter{};
        StderrCapture captured;
        const int64_t t0 = 50'000;
        for (int i = 0; i < log_burst; ++i) EXPECT_TRUE(log_allowed(limiter, k.kind, t0 + i)) << i;
        for (int i = 0; i < 7; ++i) EXPECT_FALSE(log_allowed(limiter, k.kind, t0 + 500 + i));
        EXPECT_EQ(log_flush_suppressed(limiter, t0 + log_window_ms - 1), t0 + log_window_ms);
        EXPECT_EQ(captured.text(), "") << "told before the window was over";
        EXPECT_EQ(log_flush_suppressed(limiter, t0 + log_window_ms), INT64_MAX);
        EXPECT_EQ(captured.text(), prefix() + "-- 7 more \"" + k.what + "\" lines suppressed\n");
        EXPECT_EQ(log_flush_suppressed(limiter, t0 + 5 * log_window_ms), INT64_MAX);
        EXPECT_EQ(captured.text(), prefix() + "-- 7 more \"" + k.what + "\" lines suppressed\n")
            << "told twice";
        for (int i = 0; i < log_burst; ++i)
            EXPECT_TRUE(log_allowed(limiter, k.kind, t0 + log_window_ms + 1)) << k.what << i;
        EXPECT_FALSE(log_allowed(limiter, k.kind, t0 + log_window_ms + 1)) << k.what;
    }
}

TEST(ServerLogLimiter, KindsAreBoundedApart) {
    LogLimiter limiter{};
    StderrCapture captured;
    for (int i = 0; i < 100; ++i) log_allowed(limiter, Limited::nread, 10);
    for (const KindSummary& k : kinds) {
        if (k.kind == Limited::nread) continue;
        for (int i = 0; i < log_burst; ++i) EXPECT_TRUE(log_allowed(limiter, k.kind, 20)) << k.what;
    }
    EXPECT_EQ(log_flush_suppressed(limiter, 10 + log_window_ms), INT64_MAX);
    EXPECT_EQ(captured.text(), prefix() + "-- 95 more \"Nread\" lines suppressed\n");
}

// A kind that wrote no more than its burst needs no summary, and its next window is full.
TEST(ServerLogLimiter, AQuietKindOpensAFreshWindowWithoutASummary) {
    LogLimiter limiter{};
    StderrCapture captured;
    for (int64_t t = 0; t < 10 * log_window_ms; t += log_window_ms) {
        for (int i = 0; i < log_burst; ++i)
            EXPECT_TRUE(log_allowed(limiter, Limited::not_allowed, t));
        EXPECT_EQ(log_flush_suppressed(limiter, t + log_window_ms / 2), INT64_MAX);
    }
    EXPECT_EQ(captured.text(), "");
}

// ---- the connect and exit lines of one peer --------------------------------------------------

// Each peer's own bounds, with no bound of all peers.
class ServerPeerLogUnit : public ::testing::Test {
   protected:
    void SetUp() override { peer_log_init(0); }
    StderrCapture captured;
};

// A peer logs peer_log_burst connections at once, then one per 1000 / peer_log_rate ms.
TEST_F(ServerPeerLogUnit, APeerLogsItsBurstThenItsRate) {
    const PeerKey peer = ipv4_peer("127.0.0.2");
    const int64_t t0 = 1'000'000;
    for (int i = 0; i < peer_log_burst; ++i) ASSERT_TRUE(peer_log_allowed(peer, t0)) << i;
    EXPECT_FALSE(peer_log_allowed(peer, t0));
    const int64_t step = 1000 / peer_log_rate;
    EXPECT_FALSE(peer_log_allowed(peer, t0 + step - 1));
    EXPECT_TRUE(peer_log_allowed(peer, t0 + step));
    EXPECT_FALSE(peer_log_allowed(peer, t0 + step));
    // A second's refill, taken at its end: peer_log_rate connections, not one more.
    int logged = 0;
    for (int i = 0; i < 2 * peer_log_rate; ++i) logged += peer_log_allowed(peer, t0 + step + 1000);
    EXPECT_EQ(logged, peer_log_rate);
}

// What a peer leaves out is told once its second is over, in one line of its own; another
// peer's lines stay whole meanwhile.
TEST_F(ServerPeerLogUnit, WhatAPeerLeavesOutIsToldOnceASecond) {
    const PeerKey flooder = ipv4_peer("127.0.0.2");
    const PeerKey other = ipv6_peer("2001:db8:1::7");
    const int64_t t0 = 5'000'000;
    for (int i = 0; i < peer_log_burst; ++i) ASSERT_TRUE(peer_log_allowed(flooder, t0));
    for (int i = 0; i < 4711; ++i) peer_log_allowed(flooder, t0 + 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer_log_allowed(other, t0 + 2));
    EXPECT_EQ(peer_log_flush(t0 + 1000), t0 + 1001);
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(peer_log_flush(t0 + 1001), INT64_MAX);
    const std::string first = prefix() + "-- 4711 connections of 127.0.0.2 not logged\n";
    EXPECT_EQ(captured.text(), first);
    // A second later the flooder has refilled peer_log_rate tokens, and the other peer, full
    // again and then beyond its burst, has a line of its own.
    for (int i = 0; i < 1000; ++i) peer_log_allowed(flooder, t0 + 1001);
    for (int i = 0; i < peer_log_burst; ++i) EXPECT_TRUE(peer_log_allowed(other, t0 + 1002));
    EXPECT_FALSE(peer_log_allowed(other, t0 + 1002));
    EXPECT_EQ(peer_log_flush(t0 + 3000), INT64_MAX);
    const std::string later = captured.text().substr(first.size());
    const std::string flooder_line = prefix() + "-- " + std::to_string(1000 - peer_log_rate) +
                                     " connections of 127.0.0.2 not logged\n";
    const std::string other_line = prefix() + "-- 1 connections of 2001:db8:1::/64 not logged\n";
    EXPECT_TRUE(later == flooder_line + other_line || later == other_line + flooder_line) << later;
}

// More addresses than one probe of the peers' slots holds, all of them at home in one slot,
// found in 127/8 as an attacker would find them: peer_hash is no secret.
std::vector<PeerKey> colliding_peers() {
    std::vector<std::vector<PeerKey>> by_home(peer_log_slots);
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xFF;
    a.s6_addr[12] = 127;
    for (unsigned host = 1; host < (1u << 24); ++host) {
        a.s6_addr[13] = static_cast<unsigned char>(host >> 16);
        a.s6_addr[14] = static_cast<unsigned char>(host >> 8);
        a.s6_addr[15] = static_cast<unsigned char>(host);
        std::vector<PeerKey>& home = by_home[peer_hash(peer_key(a)) % peer_log_slots];
        home.push_back(peer_key(a));
        if (home.size() == peer_log_probe + 1) return home;
    }
    ADD_FAILURE() << "no slot is home to " << peer_log_probe + 1 << " addresses of 127/8";
    return {};
}

// The connections that the summaries in log told of.
long told_not_logged(const std::string& log) {
    const std::regex summary(": -- (\\d+) connections of 127\\.\\d+\\.\\d+\\.\\d+ not logged\n");
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stol((*it)[1]);
    return n;
}

// Addresses whose buckets share one probe take each other's slot in turn; a bucket taken
// over from another peer starts empty, so evicting mints nothing: such a flood logs no more
// than the probe's peers would if none were ever evicted, and one that takes the slots in
// turn hardly logs at all (before, each newcomer got a full burst and every connection was
// logged). Every connection left out is told.
TEST_F(ServerPeerLogUnit, AddressesThatShareSlotsGetNoBurstFromEachOther) {
    const std::vector<PeerKey> peers = colliding_peers();
    ASSERT_EQ(peers.size(), static_cast<size_t>(peer_log_probe + 1));
    struct Flood {
        bool in_turn;  // else at random
        int per_ms;    // connections a millisecond
    };
    for (const Flood& flood : {Flood{true, 1}, Flood{true, 4}, Flood{false, 1}, Flood{false, 4}}) {
        peer_log_init(0);
        const std::size_t told_from = captured.text().size();
        std::mt19937 pick(7);
        const long total = 240'000;
        long logged = 0;
        const int64_t t0 = 1'000'000;
        int64_t now = t0;
        for (long i = 0; i < total; ++i) {
            if (i % flood.per_ms == 0) peer_log_flush(++now);
            std::size_t p =
                flood.in_turn ? static_cast<std::size_t>(i) % peers.size() : pick() % peers.size();
            logged += peer_log_allowed(peers[p], now);
        }
        peer_log_flush(now + 2000);
        const std::string how = std::string(flood.in_turn ? "in turn" : "at random") + ", " +
                                std::to_string(flood.per_ms) + " a ms";
        const long never_evicted =
            peer_log_probe * (peer_log_burst + peer_log_rate * ((now - t0) / 1000 + 1));
        EXPECT_LE(logged, never_evicted) << how;
        if (flood.in_turn) {
            EXPECT_LE(logged, total / 10) << how;
        }
        EXPECT_EQ(logged + told_not_logged(captured.text().substr(told_from)), total) << how;
    }
}

// ---- all peers together -----------------------------------------------------------------

// The peer 127.B.C.D of number n, each with a bucket of its own.
PeerKey many(int n) {
    return ipv4_peer("127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250));
}

// The connections that the bound of all peers left out, as its summaries told.
long told_in_all(const std::string& log) {
    const std::regex summary(": -- (\\d+) connections of all peers not logged\n");
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stol((*it)[1]);
    return n;
}

// A restart of a full server: as many reporters as it runs workers, from as many hosts or
// from a few, register at once, and every connection is logged.
TEST_F(ServerPeerLogUnit, ARestartOfAFullServerLogsEveryLine) {
    for (int hosts : {peer_log_all_burst, 4, 1}) {
        peer_log_init();
        const int per_host = peer_log_all_burst / hosts;
        long logged = 0;
        for (int i = 0; i < peer_log_all_burst; ++i)
            logged += peer_log_allowed(many(i / per_host), 1'000'000 + i / 100);
        EXPECT_EQ(logged, hosts == 1 ? peer_log_burst : peer_log_all_burst) << hosts << " hosts";
    }
    EXPECT_EQ(told_in_all(captured.text()), 0);
}

// Many addresses that each stay within their own burst log the burst of all peers, then its
// rate; the rest is told in one line a second, apart from the peers' lines.
TEST_F(ServerPeerLogUnit, ManyAddressesTogetherLogTheBoundOfAll) {
    peer_log_init();
    const int64_t t0 = 3'000'000;
    const int seconds = 20, per_second = 5000;
    long logged = 0, total = 0;
    for (int64_t ms = 0; ms < seconds * 1000; ++ms) {
        peer_log_flush(t0 + ms);
        for (int k = 0; k < per_second / 1000; ++k, ++total)
            logged += peer_log_allowed(many(static_cast<int>(total % 8000)), t0 + ms);
    }
    peer_log_flush(t0 + seconds * 1000 + 1000);
    const long bound = peer_log_all_burst + static_cast<long>(peer_log_all_rate) * seconds;
    EXPECT_LE(logged, bound);
    EXPECT_GE(logged, bound - peer_log_all_rate);
    const std::string log = captured.text();
    EXPECT_EQ(logged + told_in_all(log), total);
    EXPECT_EQ(log.find(" connections of 127."), log.npos) << "a peer went beyond its own burst";
    // One summary a second while the flood lasts.
    const std::size_t summaries = occurrences(log, " connections of all peers not logged\n");
    EXPECT_GE(summaries, static_cast<std::size_t>(seconds - 2));
    EXPECT_LE(summaries, static_cast<std::size_t>(seconds + 1));
}

// A connection that the bound of all peers leaves out costs its peer no token, and one that
// its peer's bucket leaves out costs all peers none.
TEST_F(ServerPeerLogUnit, EachBoundCountsOnlyWhatItLeavesOut) {
    peer_log_init();
    const int64_t t0 = 7'000'000;
    const PeerKey flooder = ipv4_peer("127.0.0.2");
    long flooder_logged = 0;
    for (int i = 0; i < 10 * peer_log_burst; ++i) flooder_logged += peer_log_allowed(flooder, t0);
    EXPECT_EQ(flooder_logged, peer_log_burst);
    // What is left of all peers' burst serves other peers whole.
    long others = 0;
    for (int i = 0; i < peer_log_all_burst; ++i) others += peer_log_allowed(many(i), t0);
    EXPECT_EQ(others, peer_log_all_burst - peer_log_burst);
    const PeerKey waiting = ipv4_peer("127.0.0.3");
    EXPECT_FALSE(peer_log_allowed(waiting, t0));
    // A second later all peers have earned their rate, and the peer left out still has its
    // whole burst: it logs as many as all peers earned.
    long later = 0;
    for (int i = 0; i < 2 * peer_log_all_rate; ++i) later += peer_log_allowed(waiting, t0 + 1000);
    EXPECT_EQ(later, peer_log_all_rate);
    EXPECT_EQ(peer_log_flush(t0 + 2000), INT64_MAX);
    const std::string log = captured.text();
    EXPECT_EQ(occurrences(log, prefix() + "-- " + std::to_string(9 * peer_log_burst) +
                                   " connections of 127.0.0.2 not logged\n"),
              1u)
        << log;
    EXPECT_EQ(told_in_all(log), peer_log_burst + 1 + peer_log_all_rate) << log;
}

}  // namespace

// Tests of how the reporter finds and reaches its server: IPv6 literals, names of either
// family, hosts with and without addresses beyond the loopback, and several addresses tried
// in order within one bound. Names come from a private hosts file in a namespace of the
// test's own (Sandbox), so that no query leaves the machine and the host's own files do not
// matter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "reporter.h"
#include "sandbox.h"

using namespace support;
using namespace client_test;

namespace {

// The reporter's default port: the sandbox's network is its own, so every port is free.
constexpr uint16_t default_port = 5001;

}  // namespace

// ---- IPv6 literals ------------------------------------------------------------------------

struct LiteralCase {
    const char* label;
    const char* host;
};

class ClientIPv6Literal : public testing::TestWithParam<LiteralCase> {};

// Over ::1 the stream is what it is over IPv4: the name alone, from the wildcard address's
// ::1, then after the pause the values text, byte for byte.
TEST_P(ClientIPv6Literal, SendsTheStreamToTheListenerOnLoopback) {
    Fd listener(listen_on("::1", 0, 16));
    if (listener.fd < 0)
        CANNOT_RUN() << std::string("cannot listen on ::1: ") + std::strerror(errno);
    auto start = Clock::now();
    Process client(CLIENT_PATH,
                   client_argv({"-h", GetParam().host, "-p", "PORT", "-n", "cpu", "-v", "load 1.5"},
                               port_of(listener)));
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client.err();
    EXPECT_EQ(peer_of(conn), "::1");
    std::string name = read_for(conn, 3s, 4);
    if (Clock::now() < start + period) {
        EXPECT_EQ(name, "cpu");
    }
    std::string rest = read_for(conn, period + 15s, 3 + 8 - name.size());
    EXPECT_EQ(name + rest, "cpuload 1.5");
    EXPECT_EQ(client.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientIPv6Literal,
                         testing::Values(LiteralCase{"plain", "::1"},
                                         LiteralCase{"in_brackets", "[::1]"},
                                         LiteralCase{"long_form", "0:0:0:0:0:0:0:1"}),
                         [](const testing::TestParamInfo<LiteralCase>& c) {
                             return std::string(c.param.label);
                         });

// ---- names and literals on hosts of different addresses ------------------------------------

struct FindCase {
    const char* label;
    Sandbox::Addresses addresses;
    std::string hosts;                // the private hosts file
    const char* host;                 // the word behind -h
    std::vector<const char*> listen;  // listeners on the default port
    std::string reached;              // the listener the client must reach first
};

class ClientFindsServer : public testing::TestWithParam<FindCase> {};

// The client reaches the address its host word names, of either family, whether the host has
// addresses beyond the loopback or not: the C library's address filter, which counts no
// loopback address, hides no loopback address of the other family from it.
TEST_P(ClientFindsServer, ReachesTheNamedAddress) {
    const FindCase& c = GetParam();
    Sandbox box({c.hosts, c.addresses, false});
    if (!box.ok()) CANNOT_RUN() << box.error();
    Fds listeners;
    int error = 0;
    ASSERT_TRUE(box.run_in([&] {
        for (const char* address : c.listen) {
            int s = listen_on(address, default_port, 16);
            if (s < 0) error = errno;
            listeners.fds.push_back(s);
        }
    }));
    ASSERT_EQ(error, 0) << std::strerror(error);
    auto client = box.start(CLIENT_PATH, client_argv({"-h", c.host, "-n", "cpu", "-v", "1"}));
    int ready = first_ready(listeners.fds, 10s);
    ASSERT_GE(ready, 0) << "no connection; client stderr: " << client->err();
    EXPECT_EQ(c.listen[static_cast<std::size_t>(ready)], c.reached);
    Fd conn(accept_within(listeners.fds[static_cast<std::size_t>(ready)], 1s));
    ASSERT_GE(conn.fd, 0);
    EXPECT_EQ(read_for(conn, 5s, 3), "cpu");
    EXPECT_EQ(client->err(), "");
}

const std::string both_localhost = "127.0.0.1 localhost\n::1 localhost\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFindsServer,
    testing::Values(
        FindCase{"loopback_only_ipv6_literal", Sandbox::loopback_only, "", "::1", {"::1"}, "::1"},
        FindCase{
            "loopback_only_ipv6_in_brackets", Sandbox::loopback_only, "", "[::1]", {"::1"}, "::1"},
        FindCase{"loopback_only_ipv4_literal",
                 Sandbox::loopback_only,
                 "",
                 "127.0.0.1",
                 {"127.0.0.1"},
                 "127.0.0.1"},
        FindCase{"loopback_only_name_of_ipv6",
                 Sandbox::loopback_only,
                 "::1 v6only.test\n",
                 "v6only.test",
                 {"::1", "127.0.0.1"},
                 "::1"},
        FindCase{"loopback_only_name_of_ipv4",
                 Sandbox::loopback_only,
                 "127.0.0.1 v4only.test\n",
                 "v4only.test",
                 {"::1", "127.0.0.1"},
                 "127.0.0.1"},
        FindCase{"loopback_only_localhost",
                 Sandbox::loopback_only,
                 both_localhost,
                 "localhost",
                 {"::1", "127.0.0.1"},
                 "::1"},
        FindCase{"outside_ipv4_ipv6_literal", Sandbox::outside_ipv4, "", "::1", {"::1"}, "::1"},
        FindCase{"outside_ipv4_name_of_ipv6",
                 Sandbox::outside_ipv4,
                 "::1 v6only.test\n",
                 "v6only.test",
                 {"::1", "127.0.0.1"},
                 "::1"},
        FindCase{"outside_ipv4_localhost",
                 Sandbox::outside_ipv4,
                 both_localhost,
                 "localhost",
                 {"::1", "127.0.0.1"},
                 "::1"},
        FindCase{"outside_ipv6_ipv4_literal",
                 Sandbox::outside_ipv6,
                 "",
                 "127.0.0.1",
                 {"127.0.0.1"},
                 "127.0.0.1"},
        FindCase{"outside_ipv6_name_of_ipv4",
                 Sandbox::outside_ipv6,
                 "127.0.0.1 v4only.test\n",
                 "v4only.test",
                 {"::1", "127.0.0.1"},
                 "127.0.0.1"}),
    [](const testing::TestParamInfo<FindCase>& c) { return std::string(c.param.label); });

// ---- several addresses, one bound ---------------------------------------------------------

namespace {

// A name of two addresses, which the C library's default order puts ::1 first (its
// precedence is higher), on a host of loopback addresses only.
const Sandbox::Options twofold = {"::1 twofold.test\n127.0.0.1 twofold.test\n",
                                  Sandbox::loopback_only, false};

// A listener on address at the default port that never accepts, its backlog full, so that a
// connect there is never answered; made in box, its fillers in *fds.
int unanswering(const Sandbox& box, const char* address, Fds* fds) {
    int s = -1;
    bool full = false;
    box.run_in([&] {
        s = listen_on(address, default_port, 0);
        if (s >= 0) {
            fds->fds.push_back(s);
            full = fill_accept_queue(s, address, default_port, &fds->fds);
        }
    });
    EXPECT_TRUE(full) << "the accept queue on " << address << " is not full";
    return full ? s : -1;
}

int good_listener(const Sandbox& box, const char* address, Fds* fds) {
    int s = -1;
    box.run_in([&] { s = listen_on(address, default_port, 16); });
    EXPECT_GE(s, 0) << std::strerror(errno);
    if (s >= 0) fds->fds.push_back(s);
    return s;
}

}  // namespace

// A first address that refuses hands the rest of the bound on: the second one is reached.
TEST(ClientTriesInOrder, FirstRefusedThenTheNextIsReached) {
    Sandbox box(twofold);
    if (!box.ok()) CANNOT_RUN() << box.error();
    Fds fds;
    int good = good_listener(box, "127.0.0.1", &fds);
    ASSERT_GE(good, 0);
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "twofold.test", "-n", "cpu", "-v", "1"}));
    Fd conn(accept_within(good, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    EXPECT_EQ(read_for(conn, 5s, 3), "cpu");
    EXPECT_EQ(client->err(), "");
}

// A first address that never answers takes its even share of the bound, half of it with one
// address behind, and no more: the second is tried then and reached, well within the bound.
TEST(ClientTriesInOrder, FirstUnansweredTakesHalfTheBoundThenTheNextIsReached) {
    Sandbox box(twofold);
    if (!box.ok()) CANNOT_RUN() << box.error();
    Fds fds;
    ASSERT_GE(unanswering(box, "::1", &fds), 0);
    int good = good_listener(box, "127.0.0.1", &fds);
    ASSERT_GE(good, 0);
    auto started = Clock::now();
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "twofold.test", "-n", "cpu", "-v", "1"}));
    Fd conn(accept_within(good, stall_bound + slack));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    // 100 ms for the clocks of the two processes.
    EXPECT_GE(Clock::now() - started, stall_bound / 2 - 100ms)
        << "127.0.0.1 was tried before ::1 had its share: is the default address order changed?";
    EXPECT_EQ(read_for(conn, 5s, 3), "cpu");
    EXPECT_EQ(client->err(), "");
}

// When no address answers, the tries together end at the one bound, not at one bound each.
TEST(ClientTriesInOrder, NoneAnswersAndAllTogetherEndAtTheBound) {
    Sandbox box(twofold);
    if (!box.ok()) CANNOT_RUN() << box.error();
    Fds fds;
    ASSERT_GE(unanswering(box, "::1", &fds), 0);
    ASSERT_GE(unanswering(box, "127.0.0.1", &fds), 0);
    auto started = Clock::now();
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "twofold.test", "-n", "cpu", "-v", "1"}));
    // Less than the two bounds that one bound per address would take.
    expect_timed_out(*client, "connect", started, stall_bound + 15s);
}

// ---- against the status server ------------------------------------------------------------

// A name of both families registers with a server however it listens: over ::1 where the
// server takes IPv6, else over 127.0.0.1 once ::1 has refused.
TEST(ClientEndToEnd, NameOfBothFamiliesRegistersWithTheServer) {
    ShmKey key;
    Sandbox box({"::1 both.test\n127.0.0.1 both.test\n", Sandbox::loopback_only, false});
    if (!box.ok()) CANNOT_RUN() << box.error();
    auto server = box.start(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-p", "5001"});
    ASSERT_TRUE(wait_ready(*server));
    Table table(key.key());
    ASSERT_TRUE(table.ok());
    auto client =
        box.start(CLIENT_PATH, client_argv({"-h", "both.test", "-n", "disk", "-v", "used 71%"}));
    ASSERT_TRUE(poll_until([&] { return table.count() == 1; }, 10s)) << client->err();
    EXPECT_EQ(table.name(0), "disk");
    ASSERT_TRUE(poll_until([&] { return table.active(0) == 1; }, period + 10s)) << client->err();
    EXPECT_EQ(table.values(0), "used 71%");
    EXPECT_EQ(client->err(), "");
}

// Local users told apart on loopback: the server finds the user that owns a loopback
// connection's socket, and a rights rule that names a user admits that user's names alone,
// so that the default loopback-only service can give each local user its own names. On the
// real binary, with reporters of this test's own user and of nobody (65534).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

constexpr const char* nobody = "65534";

// The real reporter, run as nobody through setpriv, reporting name.
Process reporter_as_nobody(uint16_t port, const std::string& name) {
    return Process("/usr/bin/setpriv",
                   {"setpriv", std::string("--reuid=") + nobody, std::string("--regid=") + nobody,
                    "--clear-groups", CLIENT_PATH, "-h", "127.0.0.1", "-p", std::to_string(port),
                    "-n", name, "-v", "up"});
}

bool registered(const Table& t, const std::string& name) {
    for (int i = 0; i < t.count(); ++i)
        if (t.name(i) == name) return true;
    return false;
}

}  // namespace

TEST(ServerLocalUsers, ARuleNamingAUserAdmitsThatUsersNamesAlone) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        CANNOT_RUN() << "needs root and setpriv to report as another local user";
    TempDir dir;
    std::string me = std::to_string(getuid());
    std::string rights = dir.write("allow", "127.0.0.1 user=" + me + " mine-*\n127.0.0.1 user=" +
                                                nobody + " theirs-*\n");
    BrellixOptions o;
    o.extra = {"-a", rights};
    Server srv(free_port(), o);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());

    // This test's own user: its names only.
    Fd mine(report(srv, "mine-a"));
    ASSERT_TRUE(poll_until([&] { return registered(t, "mine-a"); }, 10s)) << srv.proc.err();
    Fd not_mine(report(srv, "theirs-a"));
    ASSERT_TRUE(logged(srv.proc, "-- Not allowed: 127.0.0.1 STAT= \"theirs-a\"", 1))
        << srv.proc.err();

    // nobody: its names only, from the same address.
    Process theirs = reporter_as_nobody(srv.port, "theirs-b");
    ASSERT_TRUE(poll_until([&] { return registered(t, "theirs-b"); }, 10s)) << srv.proc.err();
    Process intruder = reporter_as_nobody(srv.port, "mine-b");
    ASSERT_TRUE(logged(srv.proc, "-- Not allowed: 127.0.0.1 STAT= \"mine-b\"", 1))
        << srv.proc.err();
    EXPECT_FALSE(registered(t, "mine-b"));
    EXPECT_FALSE(registered(t, "theirs-a"));
}

// Without user rules, local users are still peers of their own: each has its own bound of
// workers and its own log bucket, which the server's lines name.
TEST(ServerLocalUsers, EachLocalUserIsAPeerOfItsOwn) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        CANNOT_RUN() << "needs root and setpriv to report as another local user";
    // One worker per peer: a process limit of 18 leaves the server of a user of its own two
    // workers (16 are kept for the main process and what else runs), half of them a peer.
    BrellixOptions o;
    o.wrapper = as_own_user(static_cast<uid_t>(400000 + getpid() % 100000), {"--nproc=18:18"});
    if (o.wrapper.empty()) CANNOT_RUN() << "needs prlimit to bound the server's processes";
    Server srv(free_port(), o);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    Fd first(report(srv, "root-1"));
    ASSERT_TRUE(connects(srv, 1)) << srv.proc.err();
    Fd second(report(srv, "root-2"));
    ASSERT_TRUE(logged(srv.proc,
                       ": -- Too many workers for 127.0.0.1 (uid " + std::to_string(getuid()) +
                           "), connection closed",
                       1))
        << srv.proc.err();
    // Another user of the same address has room of its own.
    Process theirs = reporter_as_nobody(srv.port, "nobody-1");
    EXPECT_TRUE(logged(srv.proc, line_of("Connect", "127.0.0.1", "nobody-1"), 1))
        << srv.proc.err();
}

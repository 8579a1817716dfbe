// Tests of reporting rights (-a FILE): which addresses may connect and which names each may
// report, on the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// A rights file of the test's own, in a directory removed by the destructor.
struct RightsFile {
    TempDir dir{"brellix-rights"};
    std::string path;
    explicit RightsFile(const std::string& text) : path(dir.write("rights", text)) {}
    void write(const std::string& text) const { dir.write("rights", text); }
};

// The server's options for the rights of file.
BrellixOptions with_rights(const RightsFile& file) {
    BrellixOptions options;
    options.extra = {"-a", file.path};
    return options;
}

// A server with the rights of file, ready.
struct RightsServer {
    ShmKey key;
    uint16_t port = free_port();
    Process proc;
    explicit RightsServer(const RightsFile& file)
        : proc(launch_brellix(key.key(), port, with_rights(file))) {
        wait_ready(proc);
    }
};

// Whether the server closed s without reading a name from it: the connection ends at once.
bool closed_at_once(int s) {
    return read_for(s, 10s) == "";
}

}  // namespace

TEST(ServerRights, AnAddressThatNoRuleNamesIsClosedAtAcceptBeforeAnyFork) {
    RightsFile file("# loopback's own address only\n127.0.0.1 *\n::1 *\n");
    RightsServer srv(file);
    EXPECT_NE(srv.proc.err().find(": -- Reporting rights: 2 rule(s) from " + file.path + "\n"),
              std::string::npos)
        << srv.proc.err();
    Fd stranger(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_GE(stranger.fd, 0);
    // Closed before its name is read: nothing it sends matters.
    EXPECT_TRUE(closed_at_once(stranger));
    EXPECT_TRUE(logged(srv.proc, ": -- Not allowed: 127.0.0.2\n", 1)) << srv.proc.err();
    EXPECT_EQ(child_count(srv.proc.pid()), 0);
    Fd friendly(tcp_connect(srv.port));
    ASSERT_TRUE(send_bytes(friendly, "allowed"));
    EXPECT_TRUE(logged(srv.proc, ":> Connect -> [127.0.0.1] STAT= \"allowed\"", 1));
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), 1u);
}

TEST(ServerRights, ANameOutsideItsAddressesPatternsIsRefusedBeforeAnyFork) {
    RightsFile file(
        "127.0.0.2 web-* db-?   # two patterns\n"
        "127.0.0.0/24 shared\n"
        "127.0.0.1 *\n");
    RightsServer srv(file);
    Table t(srv.key.key());
    struct Case {
        const char* source;
        std::string name;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"127.0.0.2", "web-1", true},  {"127.0.0.2", "db-7", true},
        {"127.0.0.2", "db-12", false}, {"127.0.0.2", "mail", false},
        {"127.0.0.2", "shared", true}, {"127.0.0.3", "shared", true},
        {"127.0.0.3", "web-1", false}, {"127.0.0.1", "anything at all", true},
    };
    // Running totals, because logged() counts matches in the whole log: each case waits for one
    // line more than the cases before it.
    size_t connects = 0, refusals = 0;
    for (const Case& c : cases) {
        Fd r(tcp_connect_from(c.source, srv.port));
        ASSERT_GE(r.fd, 0);
        ASSERT_TRUE(send_bytes(r, c.name));
        if (c.allowed) {
            EXPECT_TRUE(logged(srv.proc, ":> Connect", ++connects)) << c.source << " " << c.name;
            continue;
        }
        EXPECT_TRUE(closed_at_once(r)) << c.source << " " << c.name;
        EXPECT_TRUE(logged(srv.proc, ": -- Not allowed: ", ++refusals));
        EXPECT_NE(srv.proc.err().find(": -- Not allowed: " + std::string(c.source) + " STAT= \"" +
                                      c.name + "\"\n"),
                  std::string::npos)
            << srv.proc.err();
    }
    srv.proc.drain();
    // Counted again after the drain, so a refused name that was registered late would show.
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), connects);
    // A refused name takes no entry.
    for (int i = 0; i < t.count(); ++i) EXPECT_NE(t.name(i), "mail");
}

TEST(ServerRights, ABadFileEndsTheServerWithItsLineAndReason) {
    struct Case {
        std::string text, reason;
    };
    const std::vector<Case> cases{
        {"127.0.0.1 *\n300.1.2.3 *\n", "line 2: \"300.1.2.3\" is not an IPv4 or IPv6 address"},
        {"127.0.0.1\n", "line 1: no name pattern after \"127.0.0.1\""},
        {"# fine\n\n10.0.0.0/33 *\n", "line 3: \"/33\" is not a prefix length of 0 to 32"},
        {"::1/129 *\n", "line 1: \"/129\" is not a prefix length of 0 to 128"},
        {"::1/ *\n", "line 1: \"/\" is not a prefix length of 0 to 128"},
    };
    for (const Case& c : cases) {
        RightsFile file(c.text);
        // A new key for each case, so that the check below speaks of this run alone.
        ShmKey key;
        Process srv(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-p", std::to_string(free_port()),
                                   "-a", file.path});
        int status = 0;
        ASSERT_TRUE(srv.wait_exit(10s, &status)) << c.text;
        EXPECT_TRUE(exited_with(status, 254)) << c.text;
        EXPECT_NE(srv.err().find(": -- Rights file: " + file.path + ": " + c.reason + "\n"),
                  std::string::npos)
            << srv.err();
        EXPECT_FALSE(key.exists()) << "it went on to the table";
    }
    ShmKey key;
    Process missing(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-a", "/nonexistent/allow"});
    int status = 0;
    ASSERT_TRUE(missing.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 254));
    EXPECT_NE(
        missing.err().find(": -- Rights file: /nonexistent/allow: No such file or directory\n"),
        std::string::npos)
        << missing.err();
}

TEST(ServerRights, SighupReadsTheFileAgainAndABadFileKeepsTheRightsInForce) {
    RightsFile file("127.0.0.1 *\n");
    RightsServer srv(file);
    Fd refused(tcp_connect_from("127.0.0.2", srv.port));
    EXPECT_TRUE(closed_at_once(refused));

    file.write("127.0.0.0/8 *\n::1 *\n");
    srv.proc.signal(SIGHUP);
    ASSERT_TRUE(
        logged(srv.proc, ": -- Reporting rights read again: 2 rule(s) from " + file.path, 1))
        << srv.proc.err();
    Fd now_allowed(tcp_connect_from("127.0.0.2", srv.port));
    ASSERT_TRUE(send_bytes(now_allowed, "second-address"));
    EXPECT_TRUE(logged(srv.proc, ":> Connect -> [127.0.0.2] STAT= \"second-address\"", 1));

    file.write("127.0.0.1 *\nnot-an-address *\n");
    srv.proc.signal(SIGHUP);
    ASSERT_TRUE(logged(srv.proc,
                       ": -- Rights file not read again, the rights in force stay: " + file.path +
                           ": line 2: \"not-an-address\" is not an IPv4 or IPv6 address",
                       1))
        << srv.proc.err();
    // An empty file, as one being written in place is for a moment, is refused too.
    file.write("");
    srv.proc.signal(SIGHUP);
    ASSERT_TRUE(logged(srv.proc,
                       ": -- Rights file not read again, the rights in force stay: " + file.path +
                           ": empty, as a file being written in place is\n",
                       1))
        << srv.proc.err();
    Fd still_allowed(tcp_connect_from("127.0.0.3", srv.port));
    ASSERT_TRUE(send_bytes(still_allowed, "third-address"));
    EXPECT_TRUE(logged(srv.proc, ":> Connect -> [127.0.0.3] STAT= \"third-address\"", 1));
    // The main process lives on; its workers did not take SIGHUP for theirs.
    EXPECT_EQ(kill(srv.proc.pid(), 0), 0);
}

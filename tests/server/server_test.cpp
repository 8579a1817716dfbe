// Tests of the status server, run on the real binary: reporters over TCP on 127.0.0.1, the
// table read with shmat, the log read from the server's standard error.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

// ---- command line -------------------------------------------------------------------------

struct UsageCase {
    // Becomes the test's name through the generator of the suite, so it must be unique and hold
    // only letters, digits and underscores, as GoogleTest asks.
    const char* label;
    // The word KEY stands for the shared memory key, which is made when the test runs and isn't
    // known when this table is built.
    std::vector<std::string> args;  // behind the program name
};

class ServerUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ServerUsage, WritesUsageLineAndExits254) {
    ShmKey key;
    std::vector<std::string> argv = {"./my-brellix"};
    for (auto a : GetParam().args) argv.push_back(a == "KEY" ? key.str() : a);
    Process p(BRELLIX_PATH, argv);
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 254));
    EXPECT_EQ(p.err(),
              "Usage: ./my-brellix -k shmkey [-p port (5001 default)] [-a rightsfile] "
              "[-s silence-seconds (30 default, 0 never)] "
              "[-l connect-lines-per-second (200 default, 0 unbounded)]\n");
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(key.exists());
}

// A key of -1 counts as no key, and the last -k decides: "-k KEY -k -1" ends in the usage line
// although a good key came first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUsage,
    testing::Values(UsageCase{"no_words", {}}, UsageCase{"port_without_key", {"-p", "5000"}},
                    UsageCase{"key_minus_one", {"-k", "-1"}},
                    UsageCase{"key_given_then_minus_one", {"-k", "KEY", "-k", "-1"}},
                    UsageCase{"stray_word", {"-k", "KEY", "extra"}},
                    UsageCase{"key_last_without_value", {"-p", "5000", "-k"}},
                    UsageCase{"port_last_without_value", {"-k", "KEY", "-p"}},
                    UsageCase{"long_option_word", {"--k", "KEY"}}),
    [](const testing::TestParamInfo<UsageCase>& c) { return std::string(c.param.label); });

TEST(ServerCommandLine, LastPortWinsAndValueWordMayStartWithDash) {
    ShmKey key;
    uint16_t first = free_port(), second = free_port();
    // "-5" is taken as the key's value word, then replaced by the real key.
    Process p(BRELLIX_PATH, {"Brellix", "-p", std::to_string(first), "-k", "-5", "-k", key.str(),
                             "-p", std::to_string(second)});
    ASSERT_TRUE(wait_ready(p));
    Fd s(tcp_connect(second));
    EXPECT_GE(s.fd, 0);
    Fd refused(tcp_connect(first));
    EXPECT_LT(refused.fd, 0);
    EXPECT_TRUE(key.exists());
}

TEST(ServerCommandLine, PortKeepsLow16Bits) {
    // 65536 + port listens on port.
    ShmKey key;
    uint16_t port = free_port();
    Process p(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-p", std::to_string(65536 + port)});
    ASSERT_TRUE(wait_ready(p));
    Fd s(tcp_connect(port));
    EXPECT_GE(s.fd, 0);
}

// ---- start-up -----------------------------------------------------------------------------

TEST(ServerStart, ReadyLineAndEmptyTable) {
    Server srv;
    std::string ready =
        "Brellix-" + std::to_string(srv.proc.pid()) + ": " + brellix_ready_line + "\n";
    EXPECT_EQ(srv.proc.err(), ready);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.count(), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&*t);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + stat_table_size, [](unsigned char b) { return b == 0; }));
}

TEST(ServerStart, EmptiesATableLeftByAnEarlierRun) {
    ShmKey key;
    key.create(stat_table_size);
    {
        Table t(key.key());
        ASSERT_TRUE(t.ok());
        t->count = 7;
        std::strcpy(t->entry[3].name, "old");
        t->entry[3].active = 1;
        t->entry[299].active = 1;
    }
    auto p = start_brellix(key.key(), free_port());
    ASSERT_TRUE(p);
    Table t(key.key());
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.name(3), "");
    EXPECT_EQ(t.active(3), 0);
    EXPECT_EQ(t.active(299), 0);
}

TEST(ServerStart, SmallerSegmentUnderTheKeyStopsIt) {
    ShmKey key;
    // shmget fails when an existing segment is smaller than the size asked for, and 1000 bytes
    // cannot hold 300 entries. The server has to end here, not run on a table it can't reach in
    // full.
    key.create(1000);
    Process p(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-p", std::to_string(free_port())});
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 254));
    EXPECT_EQ(p.out(), "### Cannot get SHM...\n");
}

TEST(ServerStart, BindRetriesWithOneSocketUntilThePortIsFree) {
    // Holds the port, then frees it; the retry comes 30 seconds after the first try.
    uint16_t port = free_port();
    std::optional<Listener> holder(std::in_place, port);
    ASSERT_TRUE(holder->ok());
    ShmKey key;
    Process p = launch_brellix(key.key(), port);
    ASSERT_TRUE(p.wait_stderr("-- Bind Error, will try again...", 10s)) << p.err();
    EXPECT_EQ(p.err(),
              "Brellix-" + std::to_string(p.pid()) + ": -- Bind Error, will try again...\n");
    EXPECT_LE(open_sockets(p.pid()), 1);
    EXPECT_FALSE(key.exists());  // the segment comes after the socket
    holder.reset();
    ASSERT_TRUE(wait_ready(p, 45s));
    EXPECT_EQ(occurrences(p.err(), "Bind Error"), 1u);
    Fd s(tcp_connect(port));
    EXPECT_GE(s.fd, 0);
}

// ---- registration -------------------------------------------------------------------------

TEST(ServerRegistration, NewNamesTakeEntriesInOrderAndKnownNamesTheirOwn) {
    Server srv;
    Fd a(report(srv, "cpu"));
    // The number counts the connect lines since the server started, not those of this reporter.
    // Waiting for it before the next report settles which name is registered first, and so which
    // entry it gets.
    ASSERT_TRUE(connects(srv, 1));
    Fd b(report(srv, "disk"));
    ASSERT_TRUE(connects(srv, 2));
    Fd c(report(srv, "cpu"));
    ASSERT_TRUE(connects(srv, 3));
    Table t(srv.key.key());
    // Three connections but two names: the second "cpu" goes to entry 0 although the first one is
    // still open.
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.name(0), "cpu");
    EXPECT_EQ(t.name(1), "disk");
    EXPECT_EQ(t.name(2), "");
}

TEST(ServerRegistration, NamesAreComparedExactly) {
    Server srv;
    std::vector<std::string> names = {"load", "Load", "load ", "LOAD"};
    Fds conns;
    for (size_t i = 0; i < names.size(); ++i) {
        conns.fds.push_back(report(srv, names[i]));
        ASSERT_TRUE(connects(srv, i + 1));
    }
    Table t(srv.key.key());
    ASSERT_EQ(t.count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.name(i), names[static_cast<size_t>(i)]);
}

TEST(ServerRegistration, ConnectAndExitLines) {
    Server srv;
    {
        Fd s(report(srv, "mem \"x\""));
        ASSERT_TRUE(connects(srv, 1));
    }
    ASSERT_TRUE(exits(srv, 1));
    // The double quotes of the name are escaped in the log.
    const std::string time = " TIME: \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n";
    std::regex lines(
        "Brellix-\\d+: " + regex_quote(brellix_ready_line) + "\n" +
        "Brellix-(\\d+):> Connect -> \\[127\\.0\\.0\\.1\\] STAT= \"mem \\\\\"x\\\\\"\"" + time +
        "Brellix-(\\d+):> Exit -> \\[127\\.0\\.0\\.1\\] STAT= \"mem \\\\\"x\\\\\"\"" + time);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(srv.proc.err(), m, lines)) << srv.proc.err();
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(std::stoi(m[1]), srv.proc.pid());  // logged by the worker
    Table t(srv.key.key());
    EXPECT_EQ(t.active(0), 0);
}

TEST(ServerRegistration, SecondConnectionUnderALiveNameKeepsItCurrentUntilTheLastEnds) {
    Server srv;
    Fd a(report(srv, "net"));
    ASSERT_TRUE(connects(srv, 1));
    Table t(srv.key.key());
    ASSERT_TRUE(send_bytes(a, "rx 1"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    {
        // A newcomer under the name neither clears it nor, when it ends, hides the live one.
        Fd b(report(srv, "net"));
        ASSERT_TRUE(connects(srv, 2));
        EXPECT_EQ(t.count(), 1);
        EXPECT_EQ(t.active(0), 1);
        EXPECT_EQ(t.values(0), "rx 1");
        ASSERT_TRUE(send_bytes(b, "rx 2"));
        // Both workers write into the same entry, so the text that came last stands, whichever
        // connection sent it.
        ASSERT_TRUE(poll_until([&] { return t.values(0) == "rx 2"; }, 10s));
        EXPECT_EQ(t.active(0), 1);
    }
    ASSERT_TRUE(exits(srv, 1));
    EXPECT_EQ(t.active(0), 1);
    close(a.fd);
    // Marks the descriptor as closed, so that Fd doesn't close the number again at the end of the
    // test, when it may belong to another connection.
    a.fd = -1;
    ASSERT_TRUE(exits(srv, 2));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 0; }, 10s));
    // Registered again with no live worker, it is not current until its first text.
    Fd c(report(srv, "net"));
    ASSERT_TRUE(connects(srv, 3));
    EXPECT_EQ(t.active(0), 0);
    ASSERT_TRUE(send_bytes(c, "rx 3"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "rx 3"; }, 10s));
}

TEST(ServerRegistration, EmptyNameIsRefusedAndTouchesNothing) {
    // A name whose first byte is NUL would otherwise share the first free entry with the
    // next new name, and its worker would write into that STAT.
    Server srv;
    Table t(srv.key.key());
    Fd a(report(srv, "first"));
    ASSERT_TRUE(connects(srv, 1));
    // A copy of the whole table to compare with later. "first" has sent no text, so its worker has
    // no reason to change the table in between.
    STATtable before = *t;
    // The length is given because a string_view made from the literal alone would end at the
    // leading NUL: 1 byte for the NUL and 7 for "ignored" make 8.
    Fd e(report(srv, std::string_view("\0ignored", 8)));
    std::string line =
        "Brellix-" + std::to_string(srv.proc.pid()) + ": -- Empty STAT name, connection closed\n";
    ASSERT_TRUE(srv.proc.wait_stderr(line, 10s)) << srv.proc.err();
    EXPECT_EQ(read_for(e, 10s), "");  // closed by the server
    // Compared only after the server has closed the connection, so a late write for the refused
    // name would already be in the table.
    EXPECT_EQ(std::memcmp(&before, &*t, stat_table_size), 0);
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), 1u);
    // The next new name is handed the next entry, which nobody else writes.
    Fd b(report(srv, "second"));
    ASSERT_TRUE(connects(srv, 2));
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.name(1), "second");
    ASSERT_TRUE(send_bytes(b, "mine"));
    ASSERT_TRUE(poll_until([&] { return t.active(1) == 1; }, 10s));
    EXPECT_EQ(t.values(1), "mine");
}

TEST(ServerRegistration, LongNameIsCutTo63BytesAndTouchesNothingBehind) {
    Server srv;
    std::string name(80, 'n');
    Fd s(report(srv, name));
    ASSERT_TRUE(connects(srv, 1));
    Table t(srv.key.key());
    EXPECT_EQ(t.name(0), name.substr(0, 63));
    // 63 bytes of the 80 are kept at indexes 0 to 62, and index 63 holds the terminator.
    EXPECT_EQ(t->entry[0].name[63], '\0');
    EXPECT_EQ(t.values(0), "");
    EXPECT_NE(srv.proc.err().find("STAT= \"" + name.substr(0, 63) + "\" TIME"), std::string::npos);
    // The same 63 bytes with another tail name the same STAT.
    Fd s2(report(srv, name.substr(0, 63) + "other tail"));
    ASSERT_TRUE(connects(srv, 2));
    // The second name is 73 bytes long and is cut before it is looked up. Compared at full length
    // it would match nothing and take a second entry.
    EXPECT_EQ(t.count(), 1);
}

TEST(ServerRegistration, NameOver100BytesSplitsIntoNameAndFirstValues) {
    Server srv;
    std::string name(100, 'a');
    std::string rest(30, 'b');
    Fd s(tcp_connect(srv.port));
    // One send of 130 bytes: the server takes at most 100 as the name and the other 30 stay in the
    // stream, where the worker reads them as its first text. Of the 100, 63 are stored and 37 are
    // dropped.
    ASSERT_TRUE(send_bytes(s, name + rest));
    Table t(srv.key.key());
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    EXPECT_EQ(t.name(0), name.substr(0, 63));
    EXPECT_EQ(t.values(0), rest);
}

TEST(ServerRegistration, Name301IsRefusedAndKnownNamesStillServed) {
    Server srv;
    Table t(srv.key.key());
    // Held open: a worker ending late would set active 0 over the text sent below.
    Fds held;
    for (int i = 0; i < stat_max_entries; ++i) {
        held.fds.push_back(report(srv, "stat-" + std::to_string(i)));
        ASSERT_TRUE(poll_until([&] { return t.count() == i + 1; }, 10s)) << i;
    }
    EXPECT_EQ(t.name(299), "stat-299");
    Fd extra(report(srv, "stat-300"));
    ASSERT_TRUE(srv.proc.wait_stderr("### Sorry, cannot listen more than: 300 STAT(s)\n", 10s));
    EXPECT_EQ(read_for(extra, 10s), "");  // closed by the server
    EXPECT_EQ(t.count(), 300);
    Fd again(report(srv, "stat-299"));
    ASSERT_TRUE(connects(srv, stat_max_entries + 1));
    ASSERT_TRUE(send_bytes(again, "last entry"));
    ASSERT_TRUE(poll_until([&] { return t.active(299) == 1; }, 10s));
    EXPECT_EQ(t.values(299), "last entry");
    // An empty name is refused as such, also with the table full.
    Fd empty(report(srv, std::string_view("\0", 1)));
    ASSERT_TRUE(srv.proc.wait_stderr("-- Empty STAT name, connection closed\n", 10s));
    EXPECT_EQ(occurrences(srv.proc.err(), "### Sorry"), 1u);
}

TEST(ServerRegistration, HostileCountRefusesNewNames) {
    Server srv;
    Table t(srv.key.key());
    size_t refused = 0;
    // A count is valid from 0 to 300. These lie just below, just above and far outside that range,
    // and none may be used as an index for a new entry.
    for (int32_t bad : {-1, 301, 1 << 30}) {
        stat_store(t->count, bad);
        Fd s(report(srv, "x" + std::to_string(bad)));
        ++refused;
        // The log is never emptied, so each pass waits for one line more than the last: 1, 2, then
        // 3.
        ASSERT_TRUE(srv.proc.wait_output(
            [&](const std::string&, const std::string& e) {
                return occurrences(e, "### Sorry, cannot listen more than: 300 STAT(s)\n") ==
                       refused;
            },
            10s));
        EXPECT_EQ(read_for(s, 10s), "");
        // The server leaves the bad count as it found it and only refuses the name.
        EXPECT_EQ(t.count(), bad);
    }
    EXPECT_EQ(occurrences(srv.proc.err(), "### Sorry"), 3u);
}

TEST(ServerRegistration, ConnectionClosedWithoutANameIsDropped) {
    Server srv;
    { Fd s(tcp_connect(srv.port)); }
    ASSERT_TRUE(srv.proc.wait_stderr(nread_line(srv.proc.pid()), 10s)) << srv.proc.err();
    Fd s(report(srv, "after"));
    ASSERT_TRUE(connects(srv, 1));
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Connect"), 1u);
    Table t(srv.key.key());
    EXPECT_EQ(t.count(), 1);
}

TEST(ServerRegistration, SilentConnectionIsDroppedAfterTheNameTimeLimit) {
    Server srv;
    Fd silent(tcp_connect(srv.port));
    ASSERT_GE(silent.fd, 0);
    Fd s(report(srv, "patient"));
    // The reporter behind the silent connection is registered; the silent one is dropped.
    ASSERT_TRUE(connects(srv, 1));
    EXPECT_TRUE(srv.proc.wait_stderr(nread_line(srv.proc.pid()), 10s)) << srv.proc.err();
    EXPECT_EQ(read_for(silent, 10s), "");  // closed by the server
    Table t(srv.key.key());
    EXPECT_EQ(t.name(0), "patient");
}

// ---- values -------------------------------------------------------------------------------

TEST(ServerValues, TextsAreStoredByteForByteAndReplaceEachOther) {
    Server srv;
    Fd s(report(srv, "raw"));
    ASSERT_TRUE(connects(srv, 1));
    Table t(srv.key.key());
    EXPECT_EQ(t.active(0), 0);
    // Control bytes, a byte above 127 and blanks at both ends must come through unchanged. 499
    // bytes are the longest text that fits the field with its NUL.
    std::string texts[] = {" a\tb\r\n\x01\x7f\xff  ", "short", std::string(499, 'z'), "x"};
    for (const auto& text : texts) {
        ASSERT_TRUE(send_bytes(s, text));
        // TCP keeps no borders between sends, so each text must be seen in the table before the
        // next one goes out, or two could be read as one.
        ASSERT_TRUE(poll_until([&] { return t.values(0) == text; }, 10s)) << t.values(0);
        EXPECT_EQ(t.active(0), 1);
    }
    // The 499-byte text filled the field; the shorter one after it left its tail behind the NUL.
    EXPECT_EQ(t->entry[0].values[1], '\0');
    // "x" wrote indexes 0 and 1 only, so index 2 still holds a byte of the 499-byte text.
    EXPECT_EQ(t->entry[0].values[2], 'z');
    EXPECT_EQ(t->entry[0].values[499], '\0');
}

TEST(ServerValues, BytesBehindANulStayBehindTheText) {
    Server srv;
    Fd s(report(srv, "nul"));
    ASSERT_TRUE(connects(srv, 1));
    Table t(srv.key.key());
    ASSERT_TRUE(send_bytes(s, std::string_view("ab\0cd", 5)));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    EXPECT_EQ(t.values(0), "ab");
    // All five bytes are stored and the terminator goes to index 5, behind the last byte received
    // and not behind the first NUL.
    EXPECT_EQ(std::string(t->entry[0].values, 6), std::string("ab\0cd\0", 6));
}

TEST(ServerValues, Text600BytesIsTakenAs499Then101) {
    Server srv;
    Fd s(report(srv, "big"));
    ASSERT_TRUE(connects(srv, 1));
    Table t(srv.key.key());
    std::string text;
    // The letters repeat every 26 bytes, so a text cut at the wrong place shows: byte 499 is 'F',
    // as 499 % 26 is 5.
    for (int i = 0; i < 600; ++i) text += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(send_bytes(s, text));
    ASSERT_TRUE(poll_until([&] { return t.values(0) == text.substr(499); }, 10s)) << t.values(0);
    EXPECT_EQ(t->entry[0].values[101], '\0');
    // The second read wrote 101 bytes and a NUL, indexes 0 to 101. Indexes 102 to 498, 397 bytes,
    // still hold the first read.
    EXPECT_EQ(std::string(t->entry[0].values + 102, 397), text.substr(102, 397));
    EXPECT_EQ(t->entry[0].values[499], '\0');
}

// ---- processes and signals ----------------------------------------------------------------

TEST(ServerSignals, SigtermEndsMainProcessWhileWorkersGoOn) {
    Server srv;
    Table t(srv.key.key());
    Fd s(report(srv, "survivor"));
    ASSERT_TRUE(connects(srv, 1));
    srv.proc.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(srv.proc.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 0));
    std::string line =
        "Brellix-" + std::to_string(srv.proc.pid()) + ": *** EXIT: got SIGTERM! ***\n";
    EXPECT_NE(srv.proc.err().find(line), std::string::npos) << srv.proc.err();
    ASSERT_TRUE(send_bytes(s, "still here"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    EXPECT_EQ(t.values(0), "still here");
    // The worker keeps no listening socket: new reporters are refused, not queued unserved.
    Fd queued(tcp_connect(srv.port));
    EXPECT_LT(queued.fd, 0);
    // Once the worker's connection has ended, a server started again binds the port at once.
    close(s.fd);
    s.fd = -1;
    ASSERT_TRUE(exits(srv, 1));
    ASSERT_TRUE(poll_until([&] { return open_sockets_on(srv.port) == 0; }, 10s));
    auto again = start_brellix(srv.key.key(), srv.port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->err().find("Bind Error"), std::string::npos);
}

TEST(ServerSignals, NoZombiesAfterManyWorkersEndTogether) {
    Server srv;
    constexpr int n = 60;
    Fds conns;
    for (int i = 0; i < n; ++i) conns.fds.push_back(report(srv, "z" + std::to_string(i)));
    ASSERT_TRUE(connects(srv, n));
    for (int& s : conns.fds) {
        close(s);
        s = -1;
    }
    ASSERT_TRUE(exits(srv, n));
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s))
        << zombie_children(srv.proc.pid()) << " zombies";
    // Registration was not disturbed by the workers' ends.
    Fd s(report(srv, "after"));
    ASSERT_TRUE(connects(srv, n + 1));
}

TEST(ServerSignals, WorkersEndingDuringRegistrationDoNotBreakIt) {
    // Workers end (SIGCHLD) while the main process waits in the name read of the next reporter.
    Server srv;
    Table t(srv.key.key());
    constexpr int rounds = 40;
    for (int i = 0; i < rounds; ++i) {
        int ending = report(srv, "brief" + std::to_string(i));
        // Connected before the other reporter closes and silent until after it, so the main
        // process can be waiting for this name when the worker ends.
        Fd late(tcp_connect(srv.port));
        close(ending);
        ASSERT_TRUE(send_bytes(late, "late" + std::to_string(i)));
    }
    ASSERT_TRUE(connects(srv, 2 * rounds)) << srv.proc.err();
    // A name read broken off by the signal must be carried on; treated as a failed read, it would
    // log this line and lose the reporter.
    EXPECT_EQ(occurrences(srv.proc.err(), "Nread"), 0u);
    // 40 rounds with two new names each make 80 entries, well under 300, so each name has one of
    // its own.
    EXPECT_EQ(t.count(), 2 * rounds);
}

// ---- how a connection ends ----------------------------------------------------------------

namespace {

// The ways a registered reporter's connection ends after a values text.
enum class Ending {
    orderly_close,   // the reporter closes: the worker reads the end of the stream
    reset,           // the reporter resets the connection (SO_LINGER 0)
    worker_sigterm,  // the worker is sent SIGTERM: it closes the connection itself
};

struct EndingCase {
    const char* name;  // the reporter's STAT name
    const char* text;  // its last values text
    Ending ending;
};

// Registers c.name, makes it current with c.text and ends the connection as c says. Then
// the end is told (the exit line for a reporter's end; the worker's SIGTERM line and no exit
// line for a worker ended), the entry is no longer current and keeps its text, no zombie is
// left, and a later connection under the name that closes at once registers and leaves the
// text as it was.
void check_connection_end(const EndingCase& c) {
    Server srv;
    Table t(srv.key.key());
    Fd s(report(srv, c.name));
    ASSERT_TRUE(connects(srv, 1));
    ASSERT_TRUE(send_bytes(s, c.text));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    const std::string exit_line = line_of("Exit", "127.0.0.1", c.name);
    size_t exit_lines = 0;
    if (c.ending == Ending::worker_sigterm) {
        pid_t worker = worker_pid(srv, c.name);
        ASSERT_GT(worker, 0);
        kill(worker, SIGTERM);
        std::string line = "Brellix-" + std::to_string(worker) + ": *** EXIT: got SIGTERM! ***\n";
        ASSERT_TRUE(srv.proc.wait_stderr(line, 10s)) << srv.proc.err();
        EXPECT_EQ(read_for(s, 10s), "");  // the worker closed the connection
        EXPECT_EQ(occurrences(srv.proc.err(), ":> Exit"), 0u);
        EXPECT_TRUE(poll_until([&] { return t.active(0) == 0; }, 10s));
    } else {
        if (c.ending == Ending::reset)
            close_with_reset(s.fd);
        else
            close(s.fd);
        s.fd = -1;
        ASSERT_TRUE(logged(srv.proc, exit_line, ++exit_lines)) << srv.proc.err();
        EXPECT_EQ(t.active(0), 0);  // cleared before the exit line is written
    }
    EXPECT_EQ(t.values(0), c.text);
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s))
        << zombie_children(srv.proc.pid()) << " zombies";
    // The main process goes on serving the name.
    { Fd again(report(srv, c.name)); }
    ASSERT_TRUE(connects(srv, 2)) << srv.proc.err();
    ASSERT_TRUE(logged(srv.proc, exit_line, ++exit_lines)) << srv.proc.err();
    EXPECT_EQ(t.values(0), c.text);
    EXPECT_EQ(t.active(0), 0);
}

}  // namespace

TEST(ServerValues, EndOfStreamKeepsTheLastTextNotCurrent) {
    check_connection_end({"gone", "last words", Ending::orderly_close});
}
TEST(ServerValues, ConnectionResetEndsLikeAClose) {
    check_connection_end({"reset", "before reset", Ending::reset});
}
TEST(ServerSignals, SigtermToAWorkerEndsItAndClearsItsEntry) {
    check_connection_end({"stopped", "current", Ending::worker_sigterm});
}

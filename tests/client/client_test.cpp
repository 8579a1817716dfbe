// Tests of the reporter, run on the real binary against listeners of the test's own on
// 127.0.0.1. Host look-ups of names that the hosts file does not hold run only in a network
// namespace of their own (Process::no_network), so that no query leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "reporter.h"

using namespace support;
using namespace client_test;

namespace {

// The largest text one argument word can carry (the system's limit is 128 KiB with its NUL).
const std::string largest_text(128 * 1024 - 1, 'x');

// Whether text is a beginning of the stream a reporter sends: the name, then the values
// text again and again.
bool begins_stream(const std::string& text, const std::string& name, const std::string& values) {
    std::string stream = name;
    while (stream.size() < text.size()) stream += values;
    return stream.compare(0, text.size(), text) == 0;
}

// Whether name is answered from the hosts file as 127.0.0.1 without asking any resolver:
// the hosts line of the name service switch starts with "files" and the file maps the name.
bool loopback_in_hosts_file(const std::string& name) {
    std::ifstream nss("/etc/nsswitch.conf");
    bool files_first = false;
    for (std::string line; std::getline(nss, line);) {
        std::istringstream words(line);
        std::string key, first;
        words >> key >> first;
        if (key == "hosts:") files_first = first == "files";
    }
    if (!files_first) return false;
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string addr, alias;
        words >> addr;
        while (words >> alias)
            if (alias == name) return addr == "127.0.0.1";
    }
    return false;
}

// Starts the client against listener, accepts its connection and checks that the first bytes
// are exactly name. The returned connection is owned by the caller.
int accept_name(Listener& listener, Process& client, const std::string& name) {
    int conn = listener.accept_one(10s);
    EXPECT_GE(conn, 0) << "no connection; client stderr: " << client.err();
    if (conn < 0) return -1;
    EXPECT_EQ(read_for(conn, 5s, name.size()), name);
    return conn;
}

}  // namespace

// ---- command line -------------------------------------------------------------------------

struct UsageCase {
    const char* label;
    std::vector<std::string> args;  // behind the program name
};

class ClientUsage : public testing::TestWithParam<UsageCase> {};

// The text is fixed, so the program is started under another name to show it is not used.
TEST_P(ClientUsage, WritesUsageTextAndExits254) {
    std::vector<std::string> argv = {"./some-reporter"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Process p(CLIENT_PATH, argv);
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status)) << p.err();
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    EXPECT_EQ(p.err(), usage_text);
    EXPECT_EQ(p.out(), "");
}

// Every host here is numeric, so that a client that wrongly passes the walk makes no look-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUsage,
    testing::Values(
        UsageCase{"no_words", {}}, UsageCase{"one_word", {"-h"}},
        UsageCase{"single_port_word", {"-p"}}, UsageCase{"host_only", {"-h", "127.0.0.1"}},
        UsageCase{"no_values", {"-h", "127.0.0.1", "-n", "cpu"}},
        UsageCase{"no_host", {"-n", "cpu", "-v", "1"}},
        UsageCase{"empty_name", {"-h", "127.0.0.1", "-n", "", "-v", "1"}},
        UsageCase{"empty_values", {"-h", "127.0.0.1", "-n", "cpu", "-v", ""}},
        UsageCase{"name_last", {"-h", "127.0.0.1", "-v", "1", "-n"}},
        UsageCase{"values_last", {"-h", "127.0.0.1", "-n", "cpu", "-v"}},
        UsageCase{"host_last", {"-n", "cpu", "-v", "1", "-h"}},
        UsageCase{"host_last_after_host", {"-h", "127.0.0.1", "-n", "cpu", "-v", "1", "-h"}},
        UsageCase{"port_last", {"-h", "127.0.0.1", "-n", "cpu", "-v", "1", "-p"}},
        UsageCase{"later_empty_name_wins", {"-h", "127.0.0.1", "-n", "cpu", "-v", "1", "-n", ""}},
        UsageCase{"second_word_behind_host", {"-h", "127.0.0.1", "extra", "-n", "cpu", "-v", "1"}},
        UsageCase{"trailing_pair", {"-h", "127.0.0.1", "-n", "cpu", "-v", "1", "x", "y"}},
        UsageCase{"unknown_option", {"-x", "1", "-h", "127.0.0.1", "-n", "cpu", "-v", "1"}},
        UsageCase{"upper_case_option", {"-H", "127.0.0.1", "-n", "cpu", "-v", "1"}},
        UsageCase{"long_option_word", {"--h", "127.0.0.1", "-n", "cpu", "-v", "1"}}),
    [](const testing::TestParamInfo<UsageCase>& c) { return std::string(c.param.label); });

// ---- what goes on the wire first ----------------------------------------------------------

struct NameCase {
    const char* label;
    std::vector<std::string> args;  // behind the program name; "PORT" is the listener's port
    std::string name;               // the bytes the listener must receive first
};

class ClientName : public testing::TestWithParam<NameCase> {};

// The first write is the name alone: exactly its bytes, no NUL and nothing else behind it.
TEST_P(ClientName, FirstBytesAreExactlyTheName) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    auto start = Clock::now();
    Process client(CLIENT_PATH, client_argv(GetParam().args, listener.port()));
    Fd conn(listener.accept_one(10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client.err();
    const std::string& name = GetParam().name;
    // Asking for one byte more shows a terminator or a values text sent without the pause;
    // only a read held up past the first period may find the values text behind the name.
    std::string got = read_for(conn, 3s, name.size() + 1);
    if (Clock::now() < start + period) {
        EXPECT_EQ(got, name);
    } else {
        EXPECT_EQ(got.substr(0, name.size()), name);
    }
    EXPECT_EQ(client.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientName,
    testing::Values(
        NameCase{"plain", {"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "42"}, "cpu"},
        NameCase{"options_in_any_order",
                 {"-v", "42", "-n", "cpu", "-p", "PORT", "-h", "127.0.0.1"},
                 "cpu"},
        NameCase{"value_words_that_look_like_options",
                 {"-h", "127.0.0.1", "-p", "PORT", "-n", "-v", "-v", "-n"},
                 "-v"},
        NameCase{"later_name_wins",
                 {"-h", "127.0.0.1", "-p", "PORT", "-n", "first", "-v", "1", "-n", "second"},
                 "second"},
        NameCase{"later_port_wins",
                 {"-h", "127.0.0.1", "-p", "1", "-n", "cpu", "-v", "1", "-p", "PORT"},
                 "cpu"},
        NameCase{"bytes_kept_exactly",
                 {"-h", "127.0.0.1", "-p", "PORT", "-n", " a b\tc\nd\x01 ", "-v", "1"},
                 " a b\tc\nd\x01 "},
        NameCase{"longest_name",
                 {"-h", "127.0.0.1", "-p", "PORT", "-n", std::string(name_max, 'n'), "-v", "1"},
                 std::string(name_max, 'n')}),
    [](const testing::TestParamInfo<NameCase>& c) { return std::string(c.param.label); });

// ---- the server's address -----------------------------------------------------------------

struct HostCase {
    const char* label;
    const char* host;
};

class ClientHostReached : public testing::TestWithParam<HostCase> {};

// Numeric texts are taken as they stand; "localhost" comes from the hosts file by look-up.
TEST_P(ClientHostReached, ConnectsToTheListener) {
    std::string host = GetParam().host;
    if (host == "localhost" && !loopback_in_hosts_file(host))
        GTEST_SKIP() << "localhost is not answered as 127.0.0.1 from the hosts file";
    Listener listener;
    ASSERT_TRUE(listener.ok());
    Process client(CLIENT_PATH, client_argv({"-h", host, "-p", "PORT", "-n", "cpu", "-v", "1"},
                                            listener.port()));
    Fd conn(accept_name(listener, client, "cpu"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHostReached,
                         testing::Values(HostCase{"dotted", "127.0.0.1"},
                                         HostCase{"short_dotted", "127.1"},
                                         HostCase{"looked_up", "localhost"}),
                         [](const testing::TestParamInfo<HostCase>& c) {
                             return std::string(c.param.label);
                         });

struct BadHostCase {
    const char* label;
    const char* host;
    std::vector<int> codes;  // the resolver's codes the look-up may end with
};

class ClientBadHost : public testing::TestWithParam<BadHostCase> {};

// Texts that are no address end at the look-up, never at a connect to a made-up address, with
// the resolver's own reason and code in the two lines of err. A name is looked up where no
// query can leave the machine, so its look-up may also end as a resolver out of reach.
TEST_P(ClientBadHost, EndsWithTheResolversReason) {
    Process client(CLIENT_PATH,
                   client_argv({"-h", GetParam().host, "-p", "5001", "-n", "cpu", "-v", "1"}),
                   Process::no_network);
    int status = 0;
    ASSERT_TRUE(client.wait_exit(30s, &status)) << client.err();
    if (exited_with(status, Process::unshare_failed_status))
        CANNOT_RUN() << "no network namespace available for the look-up";
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    std::vector<std::string> allowed;
    for (int code : GetParam().codes)
        allowed.push_back(std::string("bad hostname: ") + gai_strerror(code) +
                          "\nerrno= " + std::to_string(code) + "\n");
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), client.err()), allowed.end())
        << client.err();
    EXPECT_EQ(client.out(), "");
}

const std::vector<int> not_found = {EAI_NONAME, EAI_AGAIN, EAI_NODATA};

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientBadHost,
    testing::Values(BadHostCase{"empty", "", {EAI_NONAME}},
                    BadHostCase{"unknown_name", "no-such-host.invalid", not_found},
                    BadHostCase{"number_then_letters", "12x", not_found},
                    BadHostCase{"dotted_out_of_range", "256.0.0.1", not_found},
                    BadHostCase{"ipv6_out_of_range", "::10000", not_found},
                    BadHostCase{"unclosed_bracket", "[::1", not_found},
                    BadHostCase{"name_in_brackets", "[localhost]", {EAI_NONAME}},
                    BadHostCase{"ipv4_in_brackets", "[127.0.0.1]", {EAI_ADDRFAMILY, EAI_NONAME}}),
    [](const testing::TestParamInfo<BadHostCase>& c) { return std::string(c.param.label); });

TEST(ClientConnect, RefusedWhenNothingListens) {
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "1"}, free_port()));
    int status = 0;
    ASSERT_TRUE(client.wait_exit(10s, &status)) << client.err();
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    EXPECT_EQ(client.err(), err_lines("connect", ECONNREFUSED));
    EXPECT_EQ(client.out(), "");
}

// ---- what the reporter refuses to send ---------------------------------------------------

struct RefusalCase {
    const char* label;
    std::vector<std::string> args;  // behind the program name; "PORT" is the listener's port
    std::string why;                // the line ahead of the usage text, behind "client: "
    uint16_t wrapped;  // the port a word's low 16 bits name, listened on when free; or 0
};

class ClientRefuses : public testing::TestWithParam<RefusalCase> {};

// A name the server would cut, a text it would store in pieces and a port word that names no
// port are refused as the other usage errors are, before any connection: the listener (on
// the port the word's low 16 bits name, where it can) sees nothing.
TEST_P(ClientRefuses, SaysWhyAndExits254BeforeConnecting) {
    const RefusalCase& c = GetParam();
    bool on_wrapped = c.wrapped != 0 && bindable(AF_INET, c.wrapped);
    Listener listener(on_wrapped ? c.wrapped : 0);
    ASSERT_TRUE(listener.ok());
    Process client(CLIENT_PATH, client_argv(c.args, listener.port()));
    int status = 0;
    ASSERT_TRUE(client.wait_exit(10s, &status)) << client.err();
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    EXPECT_EQ(client.err(), "client: " + c.why + "\n" + usage_text);
    EXPECT_EQ(client.out(), "");
    Fd conn(listener.accept_one(0ms));
    EXPECT_LT(conn.fd, 0) << "the client connected";
}

std::vector<std::string> with_port(const std::string& word) {
    return {"-h", "127.0.0.1", "-p", word, "-n", "cpu", "-v", "1"};
}

std::string bad_port(const std::string& word) {
    return "port must be a number from 1 to 65535, not \"" + word + "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRefuses,
    testing::Values(
        RefusalCase{"name_of_64_bytes",
                    {"-h", "127.0.0.1", "-p", "PORT", "-n", std::string(64, 'n'), "-v", "1"},
                    "STAT name of 64 bytes, longer than 63",
                    0},
        RefusalCase{"name_of_200_bytes",
                    {"-h", "127.0.0.1", "-p", "PORT", "-n", std::string(200, 'n'), "-v", "1"},
                    "STAT name of 200 bytes, longer than 63",
                    0},
        RefusalCase{"values_of_500_bytes",
                    {"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", std::string(500, 'v')},
                    "values text of 500 bytes, longer than 499",
                    0},
        RefusalCase{"values_of_100_kib",
                    {"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", std::string(102400, 'v')},
                    "values text of 102400 bytes, longer than 499",
                    0},
        RefusalCase{"largest_values_word",
                    {"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", largest_text},
                    "values text of 131071 bytes, longer than 499",
                    0},
        RefusalCase{"port_95562", with_port("95562"), bad_port("95562"), 30026},
        RefusalCase{"port_65536", with_port("65536"), bad_port("65536"), 0},
        RefusalCase{"port_65537", with_port("65537"), bad_port("65537"), 1},
        RefusalCase{"port_minus_1", with_port("-1"), bad_port("-1"), 65535},
        RefusalCase{"port_with_letters", with_port("65535x"), bad_port("65535x"), 65535},
        RefusalCase{"port_0", with_port("0"), bad_port("0"), 0},
        RefusalCase{"port_empty", with_port(""), bad_port(""), 0},
        RefusalCase{"port_letters", with_port("http"), bad_port("http"), 0},
        RefusalCase{"port_plus_sign", with_port("+80"), bad_port("+80"), 80},
        RefusalCase{"port_leading_blank", with_port(" 80"), bad_port(" 80"), 80},
        RefusalCase{"port_hex", with_port("0x50"), bad_port("0x50"), 0},
        RefusalCase{"port_far_out_of_range", with_port("18446744073709551617"),
                    bad_port("18446744073709551617"), 65535}),
    [](const testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.label); });

// ---- the report stream over time ----------------------------------------------------------

TEST(ClientStream, NothingFollowsTheNameForTenSeconds) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    auto start = Clock::now();
    Process client(CLIENT_PATH,
                   client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "load 1.5"},
                               listener.port()));
    Fd conn(listener.accept_one(10s));
    ASSERT_GE(conn.fd, 0) << client.err();
    // Everything that arrives in the first 9 seconds: the name and nothing else.
    auto left = std::chrono::duration_cast<Millis>(start + period - 1s - Clock::now());
    std::string got = read_for(conn, std::max(left, Millis(0)));
    if (Clock::now() < start + period) {
        EXPECT_EQ(got, "cpu");
    } else {  // held up past the first period: the first values text may be there too
        EXPECT_TRUE(got.size() >= 3 && begins_stream(got, "cpu", "load 1.5")) << got;
    }
    EXPECT_EQ(client.err(), "");
}

// After the name, the same values text arrives once per period, byte for byte, and never
// ahead of its time: text k does not begin before k periods after the client's start. The
// text has blanks, a tab, a line end and is as long as one read of the server takes: the
// client sends it all, unchanged.
TEST(ClientStream, ValuesTextArrivesEachPeriod) {
    std::string values = "load 1.5\tusers 3\nmem ";
    values += std::string(values_max - values.size() - 1, 'x') + " ";
    constexpr size_t texts = 3;
    Listener listener;
    ASSERT_TRUE(listener.ok());
    auto start = Clock::now();
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", values}, listener.port()));
    Fd conn(accept_name(listener, client, "cpu"));
    ASSERT_GE(conn.fd, 0);
    std::string got;
    auto deadline = start + texts * period + 15s;
    while (got.size() < texts * values.size()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p{conn, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = read(conn, buf, std::min(sizeof buf, texts * values.size() - got.size()));
        if (n <= 0) break;
        auto read_at = Clock::now();
        got.append(buf, static_cast<size_t>(n));
        size_t begun = (got.size() + values.size() - 1) / values.size();
        // 100 ms for the clocks of the two processes; a pause left out costs 10 s.
        EXPECT_GE(read_at - start, begun * period - 100ms)
            << "values text " << begun << " came early";
    }
    EXPECT_EQ(got.size(), texts * values.size()) << "values texts missing";
    EXPECT_TRUE(begins_stream(values + got, values, values)) << "not the values text";
    EXPECT_EQ(client.err(), "");
}

struct CloseCase {
    const char* label;
    bool reset;               // close with a reset instead of an orderly close
    std::vector<int> errnos;  // what the failing write may report
};

class ClientServerGone : public testing::TestWithParam<CloseCase> {};

// Once the listener's end is closed, a write fails (the first or the second one after the
// close) and the client ends through err with status 254; SIGPIPE does not kill it.
TEST_P(ClientServerGone, EndsWithNwriteLines) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "1"}, listener.port()));
    int conn = accept_name(listener, client, "cpu");
    ASSERT_GE(conn, 0);
    if (GetParam().reset)
        close_with_reset(conn);
    else
        close(conn);
    int status = 0;
    ASSERT_TRUE(client.wait_exit(2 * period + 15s, &status)) << client.err();
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    std::vector<std::string> allowed;
    for (int e : GetParam().errnos) allowed.push_back(err_lines("Nwrite", e));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), client.err()), allowed.end())
        << client.err();
    EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientServerGone,
                         testing::Values(CloseCase{"orderly_close", false, {EPIPE}},
                                         CloseCase{"reset", true, {ECONNRESET, EPIPE}}),
                         [](const testing::TestParamInfo<CloseCase>& c) {
                             return std::string(c.param.label);
                         });

// ---- against the status server ------------------------------------------------------------

// The reporter's name and values text make the server's entry current with exactly that text.
TEST(ClientEndToEnd, EntryCurrentWithTheValuesText) {
    const std::string name = "disk /var";
    const std::string values = " used 71%\tfree 2.1G\n";
    Server srv;
    Table table(srv.key.key());
    ASSERT_TRUE(table.ok());
    auto start = Clock::now();
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", name, "-v", values}, srv.port));
    ASSERT_TRUE(poll_until([&] { return table.count() == 1; }, 10s)) << client.err();
    EXPECT_EQ(table.name(0), name);
    int32_t active = table.active(0);
    if (Clock::now() < start + period) {
        EXPECT_EQ(active, 0);  // registered; no values text yet
    }
    ASSERT_TRUE(poll_until([&] { return table.active(0) == 1; }, period + 10s)) << client.err();
    EXPECT_EQ(table.values(0), values);
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(client.err(), "");
}

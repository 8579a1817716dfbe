// Tests of the reporter, run on the real binary against listeners of the test's own on
// 127.0.0.1. Host look-ups of names that the hosts file does not hold run only in a network
// namespace of their own (Process::no_network), so that no query leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "netns.h"

using namespace th;

namespace {

using Clock = std::chrono::steady_clock;

// The pause the reporter keeps ahead of every values text. Its k-th values text cannot be
// written before k periods after the client was started: what a read that ended earlier
// found was sent early. A read held up on a loaded machine only finds things later, so the
// tests judge the timing by that bound and never by when a late reader looked.
constexpr auto period = 10s;

// The longest the reporter waits for a connect to be answered, and one write for room in the
// connection's buffers (it fails when it has moved no byte by then): two periods.
constexpr auto stall_bound = 20s;
// The slack every wait on the bound allows a loaded machine.
constexpr auto slack = 30s;

// The largest text one argument word can carry (the system's limit is 128 KiB with its NUL).
const std::string largest_text(128 * 1024 - 1, 'x');

// Whether text is a beginning of the stream a reporter sends: the name, then the values
// text again and again.
bool begins_stream(const std::string& text, const std::string& name, const std::string& values) {
    std::string stream = name;
    while (stream.size() < text.size()) stream += values;
    return stream.compare(0, text.size(), text) == 0;
}

const std::string usage_text =
    "Usage: client -h host [-p port] -n STATname -v values \n"
    "       port - 5001 default\n";

// The client's argument words: "PORT" stands for port.
std::vector<std::string> client_argv(const std::vector<std::string>& args, uint16_t port = 0) {
    std::vector<std::string> argv = {"client"};
    for (const auto& a : args) argv.push_back(a == "PORT" ? std::to_string(port) : a);
    return argv;
}

// The two lines err writes for text after a failure with errno e.
std::string err_lines(const std::string& text, int e) {
    return text + ": " + std::strerror(e) + "\nerrno= " + std::to_string(e) + "\n";
}

// The errno of binding a TCP socket to 127.0.0.1:port, or 0 when the bind works.
int bind_error(uint16_t port) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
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
        NameCase{"no_length_limit",
                 {"-h", "127.0.0.1", "-p", "PORT", "-n", std::string(1000, 'n'), "-v", "1"},
                 std::string(1000, 'n')}),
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

class ClientBadHost : public testing::TestWithParam<HostCase> {};

// Texts that are no address end at the look-up, never at a connect to a made-up address.
TEST_P(ClientBadHost, EndsWithBadHostname) {
    Process client(CLIENT_PATH,
                   client_argv({"-h", GetParam().host, "-p", "5001", "-n", "cpu", "-v", "1"}),
                   Process::no_network);
    int status = 0;
    ASSERT_TRUE(client.wait_exit(30s, &status)) << client.err();
    if (exited_with(status, Process::unshare_failed_status))
        CANNOT_RUN() << "no network namespace available for the look-up";
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    // The look-up reports its failure outside errno, so the errno line's number is open.
    static const std::regex lines("bad hostname: [^\n]*\nerrno= -?[0-9]+\n");
    EXPECT_TRUE(std::regex_match(client.err(), lines)) << client.err();
    EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientBadHost,
                         testing::Values(HostCase{"empty", ""},
                                         HostCase{"unknown_name", "no-such-host.invalid"},
                                         HostCase{"number_then_letters", "12x"},
                                         HostCase{"dotted_out_of_range", "256.0.0.1"}),
                         [](const testing::TestParamInfo<HostCase>& c) {
                             return std::string(c.param.label);
                         });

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

// The port word keeps the low 16 bits of its number, with no range test. The connection is
// seen arriving on the port it must reach. Cases run one after another: two of them share
// port 65535.
TEST(ClientPort, KeepsLowSixteenBits) {
    struct Case {
        const char* word;
        uint16_t port;
    };
    const Case cases[] = {{"65537", 1}, {"-1", 65535}, {"65535x", 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        int e = bind_error(c.port);
        if (e == EACCES || e == EADDRINUSE)
            GTEST_SKIP() << "cannot listen on port " << c.port << ": " << std::strerror(e);
        Listener listener(c.port);
        ASSERT_TRUE(listener.ok());
        Process client(CLIENT_PATH,
                       client_argv({"-h", "127.0.0.1", "-p", c.word, "-n", "cpu", "-v", "1"}));
        int conn = accept_name(listener, client, "cpu");
        // A reset leaves no lingering connection on the port for the next case.
        if (conn >= 0) close_with_reset(conn);
    }
}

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
// text has blanks, a tab, a line end and more bytes than the server reads at once: the
// client sends it all, unchanged.
TEST(ClientStream, ValuesTextArrivesEachPeriod) {
    const std::string values = "load 1.5\tusers 3\nmem " + std::string(600, 'x') + " ";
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

// ---- a server that does not take what the reporter sends ----------------------------------

namespace {

// A socket listening on 127.0.0.1 with the given backlog, or -1; its port goes to *port.
// Narrow: the connections it accepts have a small receive buffer and small segments (both
// set before listen, so that the accepted sockets inherit them and the reporter's end sizes
// its send buffer by the small segments): the buffers of the two ends then hold less than
// one largest_text, and a stand-in that does not read stops the reporter's writes at once.
int listen_loopback(int backlog, bool narrow, uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small_buffer = 1;  // raised to the system's minimum
    int small_segment = 536;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (s < 0 ||
        (narrow &&
         (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer) != 0 ||
          setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof small_segment) != 0)) ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int accept_within(int listener, Millis timeout) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects to 127.0.0.1:port without waiting; true when the connection is made within the
// timeout, false when it is still unanswered then.
bool connects_within(int s, uint16_t port, Millis timeout) {
    fcntl(s, F_SETFL, O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    pollfd p{s, POLLOUT, 0};
    return errno == EINPROGRESS && poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Whether the accept queue of the listening socket s is full, so that the system drops the
// SYNs that come: Linux reports a listener's queue length and backlog in tcpi_unacked and
// tcpi_sacked, and counts the queue full once the length passes the backlog.
bool accept_queue_full(int s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
}

// Waits for the client to end through err with text's lines for ETIMEDOUT within limit, and
// no sooner than the bound after started: a step that gets no answer is given the whole bound.
void expect_timed_out(Process& client, const std::string& text, Clock::time_point started,
                      Millis limit) {
    int status = 0;
    ASSERT_TRUE(client.wait_exit(limit, &status))
        << "still running after " << limit.count() << " ms; stderr: " << client.err();
    EXPECT_GE(Clock::now() - started, stall_bound) << "gave up before the bound";
    EXPECT_TRUE(exited_with(status, 254)) << "status " << status;
    EXPECT_EQ(client.err(), err_lines(text, ETIMEDOUT));
    EXPECT_EQ(client.out(), "");
}

}  // namespace

// A stand-in that accepts and never reads: once the buffers are full a write cannot move a
// byte, and the client ends within the bound of that write instead of blocking for ever. The
// buffers hold less than the text, so the first values write moves only part of it and counts
// as done, as every short write does; a later one finds no room. The wait allows four values
// writes, each held its whole bound, with their pauses.
TEST(ClientStalled, WriteThatCannotProgressEndsTheClient) {
    uint16_t port = 0;
    Fd listener(listen_loopback(16, true, &port));
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    auto started = Clock::now();
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", largest_text}, port));
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client.err();
    expect_timed_out(client, "Nwrite", started, 4 * (period + stall_bound) + slack);
    // What the stand-in holds unread begins with the name and goes on with the text.
    std::string got = read_for(conn, 2s);
    EXPECT_GT(got.size(), 3u);
    EXPECT_EQ(got.substr(0, 3), "cpu");
}

// The bound ends only a write that is held: a text larger than both buffers still goes out
// whole, in its one write, to a stand-in that reads.
TEST(ClientStalled, TextLargerThanTheBuffersGoesOutWhole) {
    uint16_t port = 0;
    Fd listener(listen_loopback(16, true, &port));
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    Process client(
        CLIENT_PATH,
        client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", largest_text}, port));
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client.err();
    std::string want = "cpu" + largest_text;
    std::string got = read_for(conn, period + 15s, want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "not the name and the text";
    EXPECT_EQ(client.err(), "");
}

// A stand-in that never accepts, its backlog full: the system drops the client's SYNs, and
// the connect fails at the bound, long before the system's own retries run out.
TEST(ClientStalled, ConnectUnansweredWhenTheBacklogIsFull) {
    uint16_t port = 0;
    Fd listener(listen_loopback(0, false, &port));
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
    // Connections of the test's own, each made whole, fill the queue.
    std::vector<std::unique_ptr<Fd>> fillers;
    while (!accept_queue_full(listener) && fillers.size() < 8) {
        fillers.push_back(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        ASSERT_TRUE(connects_within(*fillers.back(), port, 10s)) << "filler not taken";
    }
    ASSERT_TRUE(accept_queue_full(listener)) << fillers.size() << " connections queued";
    auto started = Clock::now();
    Process client(CLIENT_PATH,
                   client_argv({"-h", "127.0.0.1", "-p", "PORT", "-n", "cpu", "-v", "1"}, port));
    expect_timed_out(client, "connect", started, stall_bound + slack);
}

// A black-holed address: the client's SYNs leave its network namespace and are dropped
// unseen on the other side of the pair, so neither an answer nor a refusal ever comes.
TEST(ClientStalled, ConnectToABlackholedAddressFailsAtTheBound) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    ASSERT_TRUE(net.blackhole(NetnsPair::reporter_side, NetnsPair::server_address));
    auto started = Clock::now();
    auto client = net.start(
        NetnsPair::reporter_side, CLIENT_PATH,
        client_argv({"-h", NetnsPair::server_address, "-p", "PORT", "-n", "cpu", "-v", "1"},
                    free_port()));
    ASSERT_TRUE(client);
    expect_timed_out(*client, "connect", started, stall_bound + slack);
}

// A link lost under a connected client: nothing tells it, its texts pile up in its send
// buffer unacknowledged, and once that is full a write gets no room and ends it within the
// bound. The stand-in on the other side reads whatever arrives.
TEST(ClientStalled, LinkLostUnderAConnectedClientEndsItOnceTheBufferIsFull) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    uint16_t port = free_port();
    int s = -1;
    net.run_in(NetnsPair::server_side, [&] {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, NetnsPair::server_address, &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
            close(s);
            s = -1;
        }
    });
    Fd listener(s);
    ASSERT_GE(listener.fd, 0);
    auto started = Clock::now();
    auto client = net.start(NetnsPair::reporter_side, CLIENT_PATH,
                            client_argv({"-h", NetnsPair::server_address, "-p", "PORT", "-n", "cpu",
                                         "-v", largest_text},
                                        port));
    ASSERT_TRUE(client);
    Fd conn(accept_within(listener, 10s));
    ASSERT_GE(conn.fd, 0) << "no connection; client stderr: " << client->err();
    ASSERT_EQ(read_for(conn, 5s, 3), "cpu");
    ASSERT_TRUE(net.link_down(NetnsPair::reporter_side));
    auto cut = Clock::now();
    std::string after = read_for(conn, 1s);
    // Only a cut held up past the first period may find a values text that came before it.
    if (cut < started + period) {
        EXPECT_EQ(after, "") << "bytes crossed a link that is down";
    }
    // The send buffer of a connection over the pair holds less than two texts (the second
    // values write finds no room): the wait allows six, each held its whole bound, with their
    // pauses.
    expect_timed_out(*client, "Nwrite", cut, 6 * (period + stall_bound) + slack);
}

// Tests of the server's main loop on the real binary: names read as they arrive behind
// floods of silent and slow connections, restarts on the same port, shortages of descriptors
// and processes, and closed standard descriptors.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// Opens per_address connections from each of the loopback hosts first .. first + addresses - 1,
// in that order; false when one cannot be made. With started, notes for each the time before
// its connect, which is no later than the server's accept of it.
bool open_from(Fds& into, int first, int addresses, int per_address, uint16_t port,
               std::vector<Clock::time_point>* started = nullptr) {
    for (int a = first; a < first + addresses; ++a)
        for (int j = 0; j < per_address; ++j) {
            if (started) started->push_back(Clock::now());
            int s = tcp_connect_from(loopback(a).c_str(), port);
            if (s < 0) return false;
            into.fds.push_back(s);
        }
    return true;
}

// The lowest descriptor number that pid has not open: a limit of it leaves no room for a new one.
int lowest_free_descriptor(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int d = 0;; ++d)
        if (access((dir + std::to_string(d)).c_str(), F_OK) != 0) return d;
}

// Sets the soft process limit of pid, a process of user id, to soft (or, with -1, to its hard
// limit), from a child process of that user: a process may change the limits of its own
// user's processes without privilege.
bool set_process_limit(pid_t pid, uid_t id, long soft) {
    pid_t child = fork();
    if (child == 0) {
        rlimit l{};
        bool ok = setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0 &&
                  prlimit(pid, RLIMIT_NPROC, nullptr, &l) == 0;
        l.rlim_cur = soft < 0 ? l.rlim_max : static_cast<rlim_t>(soft);
        _exit(ok && prlimit(pid, RLIMIT_NPROC, &l, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && exited_with(status, 0);
}

}  // namespace

// ---- names read as they arrive ------------------------------------------------------------

TEST(ServerPendingNames, ReporterRegistersAtOnceBehindSilentAndTricklingConnections) {
    Server srv;
    std::string port = std::to_string(srv.port);
    // 200 silent connections from 20 addresses in two waves 1.5 s apart, and 20 that send a
    // byte a second (their first byte is their name) from two more.
    Fds silent, trickling;
    std::vector<Clock::time_point> opened, dropped;
    auto open_wave = [&](int first) {
        ASSERT_TRUE(open_from(silent, first, 10, 10, srv.port, &opened));
    };
    auto start = Clock::now();
    open_wave(2);
    ASSERT_TRUE(open_from(trickling, 40, 2, 10, srv.port));
    Process reporter(CLIENT_PATH,
                     {"client", "-h", "127.0.0.1", "-p", port, "-n", "cpu", "-v", "12.5"});
    auto reporter_started = Clock::now();
    std::optional<Clock::time_point> registered;
    dropped.resize(200);
    std::vector<bool> is_dropped(200, false);
    int second = 0, dropped_count = 0;
    bool second_wave = false;
    while (Clock::now() - start < 25s && (dropped_count < 200 || !registered)) {
        auto elapsed = Clock::now() - start;
        if (!second_wave && elapsed >= 1500ms) {
            open_wave(12);
            second_wave = true;
        }
        if (elapsed >= std::chrono::seconds(second + 1)) {
            ++second;
            for (size_t j = 0; j < trickling.fds.size(); ++j)
                send_bytes(trickling.fds[j], std::string(1, static_cast<char>('A' + j)));
        }
        for (size_t j = 0; j < silent.fds.size(); ++j) {
            if (is_dropped[j] || !closed_by_peer(silent.fds[j])) continue;
            is_dropped[j] = true;
            dropped[j] = Clock::now();
            ++dropped_count;
        }
        srv.proc.drain();
        if (!registered && srv.proc.err().find("STAT= \"cpu\" TIME: ") != std::string::npos)
            registered = Clock::now();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(registered) << "the reporter was never registered";
    EXPECT_LT(*registered - reporter_started, 5s) << "registered only after the name time limit";
    Table t(srv.key.key());
    bool found = false;
    for (int i = 0; i < t.count(); ++i) found = found || t.name(i) == "cpu";
    EXPECT_TRUE(found) << "no entry named exactly \"cpu\"";
    ASSERT_EQ(dropped_count, 200);
    for (size_t j = 0; j < 200; ++j) {
        auto held = dropped[j] - opened[j];
        EXPECT_GE(held, 4900ms) << "connection " << j << " dropped before its deadline";
        EXPECT_LE(held, 15s) << "connection " << j << " dropped long after its deadline";
    }
    // Two waves of 100 drops: each shows its first lines, and a summary counts the rest.
    // The summary of a window is written when the window is over.
    srv.proc.wait_output(
        [](const std::string&, const std::string& e) { return nread_told(e) >= 200; }, 5s);
    EXPECT_EQ(nread_told(srv.proc.err()), 200);
    EXPECT_LE(occurrences(srv.proc.err(), nread_line(srv.proc.pid())), 20u);
    for (size_t j = 0; j < trickling.fds.size(); ++j)
        EXPECT_NE(
            srv.proc.err().find(std::string("STAT= \"") + static_cast<char>('A' + j) + "\" TIME: "),
            std::string::npos)
            << "trickling connection " << j;
}

// All reporters of a host often connect from one address, and on a busy host dozens of them
// can stand between their connect and their name at once: none may be dropped for it.
TEST(ServerPendingNames, FortyReportersOfOneHostWaitingBeforeTheirNamesAreAllRegistered) {
    Server srv;
    const int sockets_before = open_descriptors(srv.proc.pid(), true);
    Fds reporters;
    for (int i = 0; i < 40; ++i) reporters.fds.push_back(tcp_connect(srv.port));
    // Every one of them accepted and waiting for its name.
    ASSERT_TRUE(poll_until(
        [&] { return open_descriptors(srv.proc.pid(), true) >= sockets_before + 40; }, 10s));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(send_bytes(reporters.fds[i], "host-" + std::to_string(i)));
    ASSERT_TRUE(connects(srv, 40));
    EXPECT_EQ(occurrences(srv.proc.err(), nread_line(srv.proc.pid())), 0u);
}

// ---- restarts on the same port ------------------------------------------------------------

struct RestartCase {
    const char* label;
    bool worker_ended_by_sigterm;  // the server closed the connection: TIME_WAIT on its port
};

class ServerRestartOnThePort : public testing::TestWithParam<RestartCase> {};

TEST_P(ServerRestartOnThePort, IsReadyAtOnceAndServesNewReporters) {
    ShmKey key;
    uint16_t port = free_port();
    auto old = start_brellix(key.key(), port);
    ASSERT_TRUE(old);
    Fd a(tcp_connect(port));
    ASSERT_TRUE(send_bytes(a, "a"));
    ASSERT_TRUE(logged(*old, ":> Connect", 1));
    if (GetParam().worker_ended_by_sigterm) {
        pid_t worker = worker_pid(*old, "a");
        ASSERT_GT(worker, 0);
        kill(worker, SIGTERM);
        ASSERT_TRUE(logged(*old, "Brellix-" + std::to_string(worker) + ": *** EXIT", 1));
        EXPECT_EQ(read_for(a, 10s), "");
    }
    old->signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(old->wait_exit(10s, &status));

    auto fresh = start_brellix(key.key(), port);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->err().find("Bind Error"), std::string::npos);
    Table t(key.key());
    Fd b(tcp_connect(port));
    ASSERT_TRUE(send_bytes(b, "b"));
    ASSERT_TRUE(logged(*fresh, ":> Connect", 1));
    ASSERT_TRUE(send_bytes(b, "served"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "served"; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerRestartOnThePort,
                         testing::Values(RestartCase{"after_the_server_closed_connections", true},
                                         RestartCase{"while_old_workers_serve", false}),
                         [](const testing::TestParamInfo<RestartCase>& c) {
                             return std::string(c.param.label);
                         });

// ---- shortages ----------------------------------------------------------------------------

TEST(ServerShortages, OutOfDescriptorsTheServerLogsWaitsAndRegistersOnceTheyAreBack) {
    Server srv;
    pid_t pid = srv.proc.pid();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit tight{static_cast<rlim_t>(lowest_free_descriptor(pid)), before.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    auto start = Clock::now();
    Fd s(report(srv, "late"));
    const std::string failure = "accept: Too many open files\n errno= 24\n";
    ASSERT_TRUE(logged(srv.proc, failure, 2)) << srv.proc.err();  // it goes on trying
    int status = 0;
    EXPECT_FALSE(srv.proc.wait_exit(0ms, &status)) << "the server ended";
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    ASSERT_TRUE(connects(srv, 1)) << srv.proc.err();
    EXPECT_NE(srv.proc.err().find("STAT= \"late\" TIME: "), std::string::npos);
    // It rests between tries instead of spinning on the readable listening socket.
    auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) / 100ms;
    EXPECT_LE(occurrences(srv.proc.err(), failure), static_cast<size_t>(tenths) + 5);
}

TEST(ServerShortages, OutOfProcessesTheServerLogsTheForkAndRegistersOnceTheyAreBack) {
    ShmKey key;
    uint16_t port = free_port();
    auto uid = static_cast<uid_t>(200000 + getpid() % 100000);
    BrellixOptions options;
    options.wrapper = as_own_user(uid, {});
    if (options.wrapper.empty())
        CANNOT_RUN() << "needs root and setpriv to run the server as another user";
    auto started = start_brellix(key.key(), port, options);
    ASSERT_TRUE(started);
    Process& srv = *started;
    ASSERT_TRUE(set_process_limit(srv.pid(), uid, 1));  // the main process alone
    Table t(key.key());
    {
        Fd s(tcp_connect(port));
        ASSERT_TRUE(send_bytes(s, "starved"));
        ASSERT_TRUE(srv.wait_stderr("fork: Resource temporarily unavailable\n errno= 11\n", 10s))
            << srv.err();
        EXPECT_EQ(read_for(s, 10s), "");  // the connection is closed
    }
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(t.name(0), "starved");
    EXPECT_EQ(t.active(0), 0);
    EXPECT_EQ(occurrences(srv.err(), ":> Connect"), 0u);
    ASSERT_TRUE(set_process_limit(srv.pid(), uid, -1));
    Fd s(tcp_connect(port));
    ASSERT_TRUE(send_bytes(s, "starved"));
    ASSERT_TRUE(logged(srv, ":> Connect", 1)) << srv.err();
    ASSERT_TRUE(send_bytes(s, "fed"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "fed"; }, 10s));
    EXPECT_EQ(t.count(), 1);
}

// ---- standard descriptors -----------------------------------------------------------------

TEST(ServerStandardDescriptors, StartedWithThemClosedItWritesNothingOnAConnection) {
    ShmKey key;
    key.create(stat_table_size);
    Table t(key.key());
    stat_store(t->count, 7);  // the server's start empties it: that is how we see it started
    uint16_t port = free_port();
    Process srv("/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", BRELLIX_PATH, "-k",
                            key.str(), "-p", std::to_string(port)});
    ASSERT_TRUE(poll_until([&] { return t.count() == 0; }, 10s));
    Fd s(tcp_connect(port));
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(send_bytes(s, "quiet"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 1 && t.name(0) == "quiet"; }, 10s));
    ASSERT_TRUE(send_bytes(s, "text"));
    // The worker writes its connect line before it reads the text: once the text is stored,
    // anything written on the connection has arrived.
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    char got[256];
    ssize_t n = recv(s, got, sizeof got, MSG_DONTWAIT);
    EXPECT_LT(n, 0) << "the reporter received: " << std::string(got, n > 0 ? size_t(n) : 0);
    int status = 0;
    EXPECT_FALSE(srv.wait_exit(0ms, &status));
}

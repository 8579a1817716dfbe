// Tests of the server's workers and what they write, on the real binary: the order of a
// text's stores, a worker whose table was emptied by a server started again, workers ended by
// signals, and the names shown in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "harness.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// ---- a text's stores ------------------------------------------------------------------------

TEST(ServerWorkerStores, AnEntryBecomesCurrentOnlyWithItsConnectionsWholeFirstText) {
    // Connections under one name, one after another, each sending one text of 499 'A' or 499
    // 'B'. A reader that sees the entry current must see the whole text of the connection
    // that made it current, never a mix nor the text of the one before.
    Server srv;
    Table t(srv.key.key());
    const STATentry& entry = t->entry[0];
    std::atomic<char> letter{0};  // the letter of the connection whose text may be current
    std::atomic<bool> done{false};
    std::atomic<int> samples{0}, wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            char before = letter.load();
            if (stat_load(entry.active) != 1) continue;
            char copy[stat_values_size];
            std::memcpy(copy, entry.values, sizeof copy);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (stat_load(entry.active) != 1 || letter.load() != before) continue;
            ++samples;
            if (strnlen(copy, sizeof copy) != 499 || std::count(copy, copy + 499, before) != 499)
                ++wrong;
        }
    });
    constexpr int rounds = 150;
    for (int i = 0; i < rounds; ++i) {
        char l = i % 2 ? 'B' : 'A';
        {
            Fd s(report(srv, "ab"));
            ASSERT_TRUE(connects(srv, static_cast<size_t>(i) + 1));
            letter.store(l);
            ASSERT_TRUE(send_bytes(s, std::string(499, l)));
            ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
        }
        ASSERT_TRUE(exits(srv, static_cast<size_t>(i) + 1));
    }
    done.store(true);
    reader.join();
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << samples.load() << " samples";
}

// ---- a server started again under the key -----------------------------------------------

struct RestartCase {
    const char* label;
    enum { sends, closes, waits } old_reporter;  // a values text, its close, or nothing
};

class ServerRestartedUnderTheKey : public testing::TestWithParam<RestartCase> {};

TEST_P(ServerRestartedUnderTheKey, OldWorkerLeavesTheEntryOfTheNewTableAlone) {
    ShmKey key;
    uint16_t old_port = free_port(), new_port = free_port();
    while (new_port == old_port) new_port = free_port();
    auto started_old = start_brellix(key.key(), old_port);
    ASSERT_TRUE(started_old);
    Process& old = *started_old;
    Table t(key.key());
    Fd o(tcp_connect(old_port));
    ASSERT_TRUE(send_bytes(o, "old"));
    ASSERT_TRUE(logged(old, ":> Connect", 1));
    ASSERT_TRUE(send_bytes(o, "o1"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "o1"; }, 10s));
    old.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(old.wait_exit(10s, &status));  // its worker goes on serving "old"

    auto started_fresh = start_brellix(key.key(), new_port);
    ASSERT_TRUE(started_fresh);
    Process& fresh = *started_fresh;
    EXPECT_EQ(t.count(), 0);
    Fd v(tcp_connect(new_port));
    ASSERT_TRUE(send_bytes(v, "victim"));
    ASSERT_TRUE(logged(fresh, ":> Connect", 1));
    ASSERT_TRUE(send_bytes(v, "v1"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "v1"; }, 10s));
    ASSERT_EQ(t.name(0), "victim");

    // The old worker looks at its name within a second of waiting, so it may have gone
    // before the old reporter's text.
    if (GetParam().old_reporter == RestartCase::sends) send_bytes(o, "o2");
    if (GetParam().old_reporter == RestartCase::closes) {
        close(o.fd);
        o.fd = -1;
    }
    // The old worker ends with its exit line, under the name it was registered with.
    ASSERT_TRUE(logged(old, ":> Exit -> [127.0.0.1] STAT= \"old\" TIME: ", 1)) << old.err();
    if (o.fd >= 0) {
        // It reset the connection, so that the old reporter's next write fails.
        char c;
        EXPECT_TRUE(poll_until(
            [&] { return recv(o, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET; }, 10s))
            << "the old worker did not reset its connection";
    }
    EXPECT_EQ(t.name(0), "victim");
    EXPECT_EQ(t.values(0), "v1");
    EXPECT_EQ(t.active(0), 1);
    // The new STAT goes on as its own reporter says.
    ASSERT_TRUE(send_bytes(v, "v2"));
    EXPECT_TRUE(poll_until([&] { return t.values(0) == "v2" && t.active(0) == 1; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRestartedUnderTheKey,
    testing::Values(RestartCase{"old_reporter_sends_a_text", RestartCase::sends},
                    RestartCase{"old_reporter_closes", RestartCase::closes},
                    RestartCase{"old_reporter_waits", RestartCase::waits}),
    [](const testing::TestParamInfo<RestartCase>& c) { return std::string(c.param.label); });

// ---- workers ended by signals ---------------------------------------------------------------

struct KillCase {
    const char* label;
    int sig;
    int workers;  // killed at once
};

class ServerKilledWorkers : public testing::TestWithParam<KillCase> {};

TEST_P(ServerKilledWorkers, TheirEntriesBecomeInactiveAndOthersStayAsTheyAre) {
    // Under the address sanitizer a worker would catch SIGSEGV itself and exit with a status.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("handle_segv=0").c_str(), 1);
    Server srv;
    rlimit no_core{0, 0};  // SIGSEGV would leave a core file per worker
    ASSERT_EQ(prlimit(srv.proc.pid(), RLIMIT_CORE, &no_core, nullptr), 0);
    Table t(srv.key.key());
    const int killed = GetParam().workers, others = 5, n = killed + others;
    Fds conns;
    for (int i = 0; i < n; ++i) {
        conns.fds.push_back(report(srv, "w" + std::to_string(i)));
        ASSERT_TRUE(connects(srv, static_cast<size_t>(i) + 1));
        ASSERT_TRUE(send_bytes(conns.fds.back(), "text " + std::to_string(i)));
    }
    ASSERT_TRUE(poll_until(
        [&] {
            for (int i = 0; i < n; ++i)
                if (t.active(i) != 1 || t.values(i) != "text " + std::to_string(i)) return false;
            return true;
        },
        10s));
    std::vector<pid_t> victims;
    for (int i = 0; i < killed; ++i) victims.push_back(worker_pid(srv, "w" + std::to_string(i)));
    for (pid_t pid : victims) {
        ASSERT_GT(pid, 0);
        ASSERT_NE(pid, srv.proc.pid());
    }
    for (pid_t pid : victims) kill(pid, GetParam().sig);

    EXPECT_TRUE(poll_until(
        [&] {
            for (int i = 0; i < killed; ++i)
                if (t.active(i) != 0) return false;
            return true;
        },
        10s));
    EXPECT_EQ(t.count(), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(t.name(i), "w" + std::to_string(i));
        EXPECT_EQ(t.values(i), "text " + std::to_string(i));
        if (i >= killed) {
            EXPECT_EQ(t.active(i), 1) << "entry " << i;
        }
    }
    EXPECT_EQ(occurrences(srv.proc.err(), ":> Exit"), 0u);  // killed workers write nothing
    EXPECT_TRUE(poll_until([&] { return zombie_children(srv.proc.pid()) == 0; }, 10s));
    // The killed names register again as usual.
    Fd again(report(srv, "w0"));
    ASSERT_TRUE(connects(srv, static_cast<size_t>(n) + 1));
    ASSERT_TRUE(send_bytes(again, "back"));
    EXPECT_TRUE(poll_until([&] { return t.active(0) == 1 && t.values(0) == "back"; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerKilledWorkers,
    testing::Values(KillCase{"one_sigkill", SIGKILL, 1}, KillCase{"one_sigsegv", SIGSEGV, 1},
                    KillCase{"fifty_sigkill", SIGKILL, 50}, KillCase{"fifty_sigsegv", SIGSEGV, 50}),
    [](const testing::TestParamInfo<KillCase>& c) { return std::string(c.param.label); });

// ---- names in the log ---------------------------------------------------------------------

TEST(ServerLogNames, ConnectAndExitLinesEscapeBytesThatCouldForgeALine) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"x\nBrellix-1: *** EXIT: got SIGTERM! ***", "x\\nBrellix-1: *** EXIT: got SIGTERM! ***"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"\r\x01\x1f\x7f", "\\x0D\\x01\\x1F\\x7F"},
        {"\x1b[2J", "\\x1B[2J"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \\x80\xff"},
        {"plain 0-9 ~!@#$%^&*()_+{}|:<>?/.,';][=-`", "plain 0-9 ~!@#$%^&*()_+{}|:<>?/.,';][=-`"},
    };
    Server srv;
    size_t i = 0;
    for (const auto& c : cases) {
        { Fd s(report(srv, c.name)); }
        ++i;
        ASSERT_TRUE(exits(srv, i)) << srv.proc.err();
    }
    std::vector<std::string> lines = lines_of(srv.proc.err());
    ASSERT_EQ(lines.size(), 1 + 2 * std::size(cases)) << srv.proc.err();
    const size_t ctime_text = 24;  // "Thu Nov 24 18:22:48 1986" before its line end
    for (size_t k = 0; k < std::size(cases); ++k) {
        for (const char* what : {"Connect", "Exit"}) {
            const std::string& line = lines[1 + 2 * k + (what[0] == 'E')];
            std::string middle = std::string(":> ") + what + " -> [127.0.0.1] STAT= \"" +
                                 cases[k].shown + "\" TIME: ";
            size_t at = line.find(middle);
            EXPECT_EQ(line.rfind("Brellix-", 0), 0u) << line;
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(line.size(), at + middle.size() + ctime_text) << line;
        }
    }
}

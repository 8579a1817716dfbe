// Tests of the table printer, run on the real binary. The table is driven either by writing
// the segment directly or by a running server fed by a reporter over TCP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "output.h"
#include "printer_ticks.h"

using namespace support;
using namespace printer_test;

namespace {
// The ids and sizes of the segments with the private key that process pid created, read from
// the system's list of segments; a private segment can be found no other way.
std::vector<std::pair<int, size_t>> private_segments_of(pid_t pid) {
    std::vector<std::pair<int, size_t>> found;
    std::ifstream list("/proc/sysvipc/shm");
    std::string line;
    std::getline(list, line);  // column titles
    while (std::getline(list, line)) {
        std::istringstream row(line);
        long long key = 0, perms = 0, lpid = 0;
        int id = -1, cpid = -1;
        size_t size = 0;
        row >> key >> id >> perms >> size >> cpid >> lpid;
        if (row && key == IPC_PRIVATE && cpid == pid) found.emplace_back(id, size);
    }
    return found;
}

// Removes on scope exit the private segments that the process created.
struct PrivateSegments {
    pid_t pid;
    ~PrivateSegments() {
        for (auto [id, size] : private_segments_of(pid)) shmctl(id, IPC_RMID, nullptr);
    }
};

}  // namespace

// ---- command line -------------------------------------------------------------------------

struct UsageCase {
    const char* label;
    const char* prog;                // the name the program is started under
    std::vector<std::string> words;  // behind the name; "KEY" stands for the test's key
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.label;
}

class PrinterUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PrinterUsage, WritesUsageLineAndExits254WithoutSegment) {
    ShmKey key;
    std::vector<std::string> argv = {GetParam().prog};
    for (const auto& w : GetParam().words) argv.push_back(w == "KEY" ? key.str() : w);
    Process p(MORVENTIL_PATH, argv);
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 254));
    EXPECT_EQ(p.out(), "Usage: " + std::string(GetParam().prog) + "  shmkey  timeout\n");
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(key.exists());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterUsage,
                         testing::Values(UsageCase{"no_operand", "Morventil", {}},
                                         UsageCase{"key_alone", "./bin/my-printer", {"KEY"}},
                                         UsageCase{"empty_key_alone", "printer", {""}}),
                         [](const testing::TestParamInfo<UsageCase>& c) {
                             return std::string(c.param.label);
                         });

// A key operand that reads as 0 is the private key: a segment of the printer's own.
class PrinterPrivateKey : public testing::TestWithParam<const char*> {};

TEST_P(PrinterPrivateKey, GetsASegmentOfItsOwnAndPrintsNoEntry) {
    Process p(MORVENTIL_PATH, printer_argv(GetParam(), "1"));
    PrivateSegments cleanup{p.pid()};
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], empty_tick);
    auto segments = private_segments_of(p.pid());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].second, stat_table_size);
}

INSTANTIATE_TEST_SUITE_P(Keys, PrinterPrivateKey, testing::Values("0", "shm", "-x7"),
                         [](const testing::TestParamInfo<const char*>& c) {
                             return "key_" + std::to_string(c.index);
                         });

TEST(PrinterCommandLine, OperandsAfterTheSecondAreIgnored) {
    ShmKey key;
    auto start = Clock::now();
    Process p(MORVENTIL_PATH, {"Morventil", key.str(), "1", "0", "extra"});
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], empty_tick);
    // "0" is not taken as the interval: at one tick a second, what has come by now is at most
    // one tick per whole second since the start, and one more (at 0 it would be thousands).
    std::this_thread::sleep_for(1500ms);
    p.drain();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_LE(ticks(p.out()).size(), static_cast<size_t>(seconds) + 1);
}

// ---- the segment --------------------------------------------------------------------------

TEST(PrinterSegment, CreatesAFullSizeSegmentForEveryUserAndLeavesIt) {
    ShmKey key;
    {
        Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
        ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
        EXPECT_EQ(ticks(p.out())[0], empty_tick);
        p.signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(p.wait_exit(10s, &status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    int id = shmget(key.key(), 0, 0);
    ASSERT_GE(id, 0) << "the segment went with the printer";
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, stat_table_size);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0777u);
    Table t(key.key());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&*t);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + stat_table_size, [](unsigned char b) { return b == 0; }));
}

class PrinterSmallerSegment : public testing::TestWithParam<size_t> {};

TEST_P(PrinterSmallerSegment, StopsWithCannotGetAndLeavesIt) {
    ShmKey key;
    key.create(GetParam());
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(exited_with(status, 254));
    EXPECT_EQ(p.out(), "### Cannot get SHM...\n");
    EXPECT_EQ(p.err(), "");
    shmid_ds info{};
    ASSERT_EQ(shmctl(shmget(key.key(), 0, 0), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrinterSmallerSegment, testing::Values(1, stat_table_size - 1));

TEST(PrinterSegment, LargerExistingSegmentIsUsedWithItsContents) {
    ShmKey key;
    key.create(stat_table_size + 4096);
    {
        Table t(key.key());
        ASSERT_TRUE(t.ok());
        t->count = 1;
        put(*t, 0, "kept", "from before", 1);
    }
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], std::string(printer_tick_header) + "kept from before\n\n");
}

// ---- the schedule -------------------------------------------------------------------------

TEST(PrinterSchedule, FirstTickComesOneIntervalAfterStartNotAtOnce) {
    ShmKey key;
    auto start = Clock::now();
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    ASSERT_TRUE(poll_until([&] { return key.exists(); }, 10s));  // started up
    // The first tick cannot come before one interval after the start. Output found by a read
    // that ended before 800 ms had passed came too early; a reader held up beyond that
    // moment cannot tell, and finds nothing early.
    for (;;) {
        p.drain();
        auto seen = Clock::now();
        if (!p.out().empty()) {
            EXPECT_GE(seen - start, 800ms) << "output at once: " << p.out();
            break;
        }
        if (seen - start >= 800ms) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], empty_tick);
}

TEST(PrinterSchedule, MissedTicksComeBackToBackAfterAStop) {
    ShmKey key;
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "2"));
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    p.signal(SIGSTOP);
    ASSERT_TRUE(poll_until([&] { return process_state(p.pid()) == 'T'; }, 5s));
    // Time itself is what is waited for: at least three due times pass while the printer is
    // stopped. However late the stop came, the ticks it missed are those due meanwhile.
    std::this_thread::sleep_for(7s);
    p.drain();
    size_t before = ticks(p.out()).size();
    auto resumed = Clock::now();
    p.signal(SIGCONT);
    // A fixed-delay printer would give one tick now and the next ones an interval (2 s) apart,
    // so its third would come 4 s from now; back to back they come at once. The bound leaves
    // a loaded machine 3.5 s.
    ASSERT_TRUE(wait_ticks(p, before + 3, 10s)) << ticks(p.out()).size() - before;
    EXPECT_LT(Clock::now() - resumed, 3500ms);
    for (const auto& t : ticks(p.out())) EXPECT_EQ(t, empty_tick);
}

class PrinterNoPause : public testing::TestWithParam<const char*> {};

TEST_P(PrinterNoPause, TicksFollowOneAnotherWithoutPause) {
    ShmKey key;
    Process p(MORVENTIL_PATH, printer_argv(key.str(), GetParam()));
    // Twenty ticks at one a second would take twenty seconds.
    ASSERT_TRUE(wait_ticks(p, 20, 10s)) << ticks(p.out()).size();
    for (const auto& t : ticks(p.out())) ASSERT_EQ(t, empty_tick);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PrinterNoPause, testing::Values("0", "-3", "soon"),
                         [](const testing::TestParamInfo<const char*>& c) {
                             return "interval_" + std::to_string(c.index);
                         });

// ---- output into a pipe -------------------------------------------------------------------

// The system call that the stopped process pid is in, from /proc/<pid>/syscall: -1 when it
// was stopped outside any, -2 when that cannot be read.
long stopped_in_call(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    char* end = nullptr;
    long call = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() ? -2 : call;
}

bool is_sleep_call(long call) {
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep) return true;
#endif
    return call == SYS_clock_nanosleep;
}

// Stops the printer at a moment when it sleeps between two ticks, so that every byte it has
// written is in the pipe or read. Keeps reading meanwhile, for a tick larger than the pipe.
// False when no such moment came within the timeout.
bool stop_between_ticks(Process& p, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        p.signal(SIGSTOP);
        if (!poll_until([&] { return process_state(p.pid()) == 'T'; }, 5s)) return false;
        long call = stopped_in_call(p.pid());
        if (call == -2) ADD_FAILURE() << "cannot read /proc/" << p.pid() << "/syscall";
        if (call == -2 || is_sleep_call(call)) return call != -2;
        p.signal(SIGCONT);
        p.drain();
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

class PrinterPipe : public testing::TestWithParam<int> {};

// Whenever the printer sleeps between ticks its output stands at a tick's end: nothing of a
// tick was held back for later, and nothing of the next tick came early. A full table's tick
// is larger than a pipe holds. The printer is looked at while stopped in its sleep, so that a
// reader held up for a tick or two sees the same verdict.
TEST_P(PrinterPipe, EveryTickArrivesWholeAtItsEnd) {
    ShmKey key;
    key.create(stat_table_size);
    Table t(key.key());
    ASSERT_TRUE(t.ok());
    put_all(*t);
    for (int i = 0; i < stat_max_entries; ++i)
        std::memset(t->entry[i].values, 'x', stat_values_size - 1);
    t->count = GetParam();
    std::string tick(printer_tick_header);
    for (int i = 0; i < GetParam(); ++i)
        tick += "s" + std::to_string(i) + " " + std::string(stat_values_size - 1, 'x') + "\n";
    tick += "\n";

    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    for (size_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(p.wait_output([&](const std::string& out,
                                      const std::string&) { return out.size() >= k * tick.size(); },
                                  10s));
        ASSERT_TRUE(stop_between_ticks(p, 10s)) << "tick " << k;
        p.drain();
        size_t whole = p.out().size() / tick.size();
        std::string expected;
        for (size_t i = 0; i < whole; ++i) expected += tick;
        ASSERT_EQ(p.out().size(), expected.size()) << "tick " << k << ": not at a tick's end";
        ASSERT_TRUE(p.out() == expected) << "tick " << k;
        p.signal(SIGCONT);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, PrinterPipe, testing::Values(1, stat_max_entries));

// ---- with the server ----------------------------------------------------------------------

namespace {

// A reporter: connects to the server and sends the STAT name as the connection's first bytes.
int report(uint16_t port, std::string_view name) {
    int s = tcp_connect(port);
    if (s >= 0 && !send_bytes(s, name)) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

TEST(PrinterWithServer, ShowsAStatFromItsFirstValuesTextUntilItsReporterGoes) {
    Server srv;
    Process p(MORVENTIL_PATH, printer_argv(srv.key.str(), "1"));
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());

    Fd cpu(report(srv.port, "cpu"));
    ASSERT_GE(cpu.fd, 0);
    ASSERT_TRUE(poll_until([&] { return t.count() == 1; }, 10s));
    EXPECT_EQ(tick_copied_after_now(p), empty_tick) << "registered but without a values text";

    ASSERT_TRUE(send_bytes(cpu, "load 0.25"));
    Fd disk(report(srv.port, "disk"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 2; }, 10s));
    ASSERT_TRUE(send_bytes(disk, "free 10%"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.active(1) == 1; }, 10s));
    EXPECT_EQ(tick_copied_after_now(p),
              std::string(printer_tick_header) + "cpu load 0.25\ndisk free 10%\n\n");

    ASSERT_TRUE(send_bytes(cpu, "load 1"));
    EXPECT_TRUE(wait_tick_with(p, "cpu load 1\n", 10s)) << p.out();

    close(cpu.fd);
    cpu.fd = -1;
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 0; }, 10s));
    EXPECT_EQ(tick_copied_after_now(p), std::string(printer_tick_header) + "disk free 10%\n\n");
}

TEST(PrinterWithServer, PrinterStartedBeforeTheServerSeesItsTable) {
    ShmKey key;
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    ASSERT_TRUE(wait_ticks(p, 1, 10s)) << p.out();
    EXPECT_EQ(ticks(p.out())[0], empty_tick);
    {
        // What an earlier run left behind shows until the server empties the table.
        Table t(key.key());
        ASSERT_TRUE(t.ok());
        put(*t, 0, "stale", "old run", 1);
        stat_store(t->count, 1);
    }
    ASSERT_TRUE(wait_tick_with(p, "stale old run\n", 10s)) << p.out();

    uint16_t port = free_port();
    auto srv = start_brellix(key.key(), port);
    ASSERT_TRUE(srv);
    EXPECT_EQ(tick_copied_after_now(p), empty_tick);

    Fd net(report(port, "net"));
    ASSERT_GE(net.fd, 0);
    Table t(key.key());
    ASSERT_TRUE(poll_until([&] { return t.count() == 1; }, 10s));
    ASSERT_TRUE(send_bytes(net, "rx 3 tx 4"));
    EXPECT_TRUE(wait_tick_with(p, "net rx 3 tx 4\n", 10s)) << p.out();
}

// What reporters send cannot forge a line or reach the terminal: the text with a line end
// shows on its own STAT's line, the escape sequences as text.
TEST(PrinterWithServer, ReportersCannotForgeALineNorControlTheTerminal) {
    Server srv;
    Process p(MORVENTIL_PATH, printer_argv(srv.key.str(), "1"));
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());

    Fd forger(report(srv.port, "x"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 1; }, 10s));
    Fd term(report(srv.port, "title"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 2; }, 10s));
    ASSERT_TRUE(send_bytes(forger, "1\nroot-disk 99% FULL 2"));
    ASSERT_TRUE(send_bytes(term, "\x1b[2J\x1b]0;root@prod\x07\x1b[31mred"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1 && t.active(1) == 1; }, 10s));
    EXPECT_EQ(tick_copied_after_now(p), std::string(printer_tick_header) +
                                            "x 1\\nroot-disk 99% FULL 2\n"
                                            "title \\x1B[2J\\x1B]0;root@prod\\x07\\x1B[31mred\n"
                                            "\n");
    EXPECT_EQ(p.out().find("\nroot-disk"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find('\x1b'), std::string::npos) << p.out();
}

// A text replaced while its entry stays current shows as it is now at every tick that copied
// it after the change: of the same length or shorter, with or without bytes to escape, and
// under a name changed in place (any local user can write the segment).
TEST(PrinterSegment, TextsReplacedInPlaceShowAsTheyAreNow) {
    ShmKey key;
    key.create(stat_table_size);
    Table t(key.key());
    ASSERT_TRUE(t.ok());
    put(*t, 0, "x", "load 1", 1);
    put(*t, 1, "steady", "same", 1);
    stat_store(t->count, 2);
    Process p(MORVENTIL_PATH, printer_argv(key.str(), "1"));
    EXPECT_EQ(tick_copied_after_now(p),
              std::string(printer_tick_header) + "x load 1\nsteady same\n\n");
    const struct {
        const char* name;
        const char* values;
        const char* line;
    } steps[] = {{"x", "load\n2", "x load\\n2\n"},
                 {"x", "load 3", "x load 3\n"},
                 {"x", "l", "x l\n"},
                 {"y", "l", "y l\n"},
                 {"y", "\x1b[2Jl", "y \\x1B[2Jl\n"},
                 {"y", "l", "y l\n"}};
    for (const auto& step : steps) {
        STATentry& e = t->entry[0];
        std::memcpy(e.name, step.name, std::strlen(step.name) + 1);
        std::memcpy(e.values, step.values, std::strlen(step.values) + 1);
        EXPECT_EQ(tick_copied_after_now(p),
                  std::string(printer_tick_header) + step.line + "steady same\n\n");
    }
}

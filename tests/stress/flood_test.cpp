// The flood: one reporter replaces its longest values text without pause while a printer
// ticks at interval 0. Every line the printer shows must be a text the reporter sent, never
// part of one text and part of the next. Prints one "stress:" line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "harness.h"
#include "stress_support.h"

using namespace support;
using namespace stress;

namespace {

// The texts alternate between these two letters, each letter 499 times: a line that holds
// both, or another byte, is torn.
constexpr char letters[2] = {'A', 'B'};

std::string_view runs_summary(std::string_view values, std::string& out) {
    out.clear();
    for (std::size_t at = 0; at < values.size();) {
        std::size_t end = values.find_first_not_of(values[at], at);
        if (end == values.npos) end = values.size();
        if (!out.empty()) out += ' ';
        out += values[at];
        out += 'x' + std::to_string(end - at);
        at = end;
    }
    return out;
}

}  // namespace

// The reporter sends each text once the worker has begun to store the one before (its first
// byte is in the table), so that every read of the worker is one whole text: the stream has
// no framing, and texts sent together would be read as one. That is the fastest pace at
// which the texts stay apart; the worker replaces the entry's text tens of thousands of
// times a second while the printer copies the table as fast as it can.
TEST(Flood, PrinterNeverShowsATornTextOfAReporterReplacingItWithoutPause) {
    Server srv(free_port(), stress_options());
    ASSERT_FALSE(HasFailure());
    LogWatch log(srv.proc);
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());

    Fd conn(tcp_connect(srv.port));
    ASSERT_GE(conn.fd, 0);
    ASSERT_TRUE(send_bytes(conn, "flood"));
    // Registered: the main process has read the name, so every later byte goes to the worker.
    ASSERT_TRUE(poll_until([&] { return t.count() == 1 && t.name(0) == "flood"; }, 10s));

    std::atomic<long> short_texts{0};
    Process printer(MORVENTIL_PATH, {"Morventil", srv.key.str(), "0"}, stdout_piped);
    PrinterCheck shown(printer.stdout_fd(), [&](std::string_view line) {
        if (!line.starts_with("flood ")) return false;
        std::string_view values = line.substr(6);
        if (values.empty() || (values[0] != letters[0] && values[0] != letters[1])) return false;
        if (values.find_first_not_of(values[0]) != values.npos) return false;
        // One letter, but shorter: a text the network delivered in two reads. Not torn.
        if (values.size() != stat_values_size - 1) short_texts++;
        return true;
    });

    // Both bounds: the printed lines to judge, and the replaced texts that race with them.
    const long lines_wanted = 200'000L * scale();
    const long texts_wanted = 100'000L * scale();
    const auto budget = std::chrono::seconds(20L * scale());
    const std::string texts[2] = {std::string(stat_values_size - 1, letters[0]),
                                  std::string(stat_values_size - 1, letters[1])};
    std::atomic_ref<char> first_byte(t->entry[0].values[0]);
    auto start = Clock::now();
    long sent = 0;
    while ((shown.lines() < lines_wanted || sent < texts_wanted) && Clock::now() - start < budget &&
           shown.bad() < 100) {
        const int k = static_cast<int>(sent % 2);
        ASSERT_TRUE(send_bytes(conn, texts[k])) << "text " << sent;
        ++sent;
        // A busy wait: the next text goes out as soon as this one is being stored. The
        // bound only keeps a lost text from hanging the test.
        for (long spins = 0; first_byte.load(std::memory_order_acquire) != letters[k]; ++spins) {
            if (spins % 4096 == 4095 && Clock::now() - start > budget + 30s) {
                FAIL() << "text " << sent << " never reached the table";
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    shown.finish(10s);
    EXPECT_FALSE(printer.ended());

    const long ticks = shown.ticks(), lines = shown.lines();
    std::string first_bad = shown.first_bad(), summary;
    std::printf(
        "stress: flood texts_sent=%ld texts_per_s=%.0f ticks=%ld lines=%ld torn=%ld "
        "short_texts=%ld shown_in_ticks=%.4f seconds=%.1f\n",
        sent, sent / seconds, ticks, lines, shown.bad(), short_texts.load(),
        ticks > 0 ? static_cast<double>(lines) / static_cast<double>(ticks) : 0.0, seconds);
    EXPECT_EQ(shown.bad(), 0) << "first: flood "
                              << runs_summary(std::string_view(first_bad).substr(
                                                  first_bad.starts_with("flood ") ? 6 : 0),
                                              summary);
    // The STAT is left out of a tick only while its text does not settle: it must still show
    // in most of them, or a printer that shows nothing would pass.
    EXPECT_GE(lines * 2, ticks) << lines << " lines in " << ticks << " ticks";
    EXPECT_GE(lines, lines_wanted / 10) << "the printer showed too few lines to tell";
}

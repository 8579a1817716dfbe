// Unit tests of the server's log lines (log.h): a line that fits is written as it always was;
// a longer one is cut, a name in it only between two escapes, and marked; every line ends with
// exactly one newline and reads back to the bytes of its names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "log.h"
#include "log_reading.h"
#include "stat_entry.h"
#include "stderr_capture.h"

using namespace server_test;

namespace {

std::string prefix() {
    return "Brellix-" + std::to_string(getpid());
}

// Checks that out is one log line: its one newline at its end, at most line_max bytes before
// it, or line_max, a cut name's quote and the mark.
void expect_one_line(const std::string& out, const std::string& what) {
    ASSERT_FALSE(out.empty()) << what;
    EXPECT_EQ(out.back(), '\n') << what;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << what << ": " << out;
}

TEST(ServerLogLine, ALineThatFitsIsWrittenWithItsNewlineAsBefore) {
    StderrCapture captured;
    mes("*** READY! ***");
    const std::string ready = prefix() + ": *** READY! ***\n";
    EXPECT_EQ(captured.text(), ready);

    Line full;
    full.add(std::string(line_max, 'a'));
    full.write_out();
    EXPECT_FALSE(full.cut);
    EXPECT_EQ(captured.text(), ready + std::string(line_max, 'a') + "\n");

    // A line that ends with its own newline, as the ctime date does, gets no second one.
    Line dated;
    dated.add("date\n");
    dated.write_out();
    errno = ENOENT;
    report_error("open");
    EXPECT_EQ(captured.text(), ready + std::string(line_max, 'a') +
                                   "\ndate\nopen: " + std::strerror(ENOENT) +
                                   "\n errno= " + std::to_string(ENOENT) + "\n");
    EXPECT_EQ(errno, ENOENT);
}

TEST(ServerLogLine, ALongerLineIsCutAndMarked) {
    StderrCapture captured;
    Line line;
    line.add(std::string(line_max - 2, 'a'));
    line.add("bcd");
    line.add("never added");
    line.add_decimal(12345);
    EXPECT_TRUE(line.cut);
    mes(line);
    line.write_out();
    const std::string cut = std::string(line_max - 2, 'a') + "bc...\n";
    EXPECT_EQ(captured.text(), prefix() + ": " + cut + cut);
}

// The line of an entry handed over, built as registration builds it, with two names of the
// longest escaped form: the first reads back whole, the second up to the cut, between escapes,
// and the line ends with the mark and one newline.
TEST(ServerLogLine, TheLongestHandOverLineEndsWithOneNewlineAndReadsBack) {
    const std::string old_name = xnn_name(1), new_name = xnn_name(2);
    StderrCapture captured;
    Line line;
    line.add("-- Entry ");
    line.add_decimal(stat_max_entries - 1);
    line.add(" of idle STAT \"");
    add_escaped(line, old_name.data(), old_name.size());
    line.add("\" given to \"");
    add_escaped(line, new_name.data(), new_name.size());
    line.add("\"");
    mes(line);
    mes("next line");

    const std::string out = captured.text();
    const std::string head = prefix() + ": -- Entry 299 of idle STAT \"";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    ReadBack first = read_name(out, head.size());
    ASSERT_EQ(first.fault, "") << out;
    EXPECT_EQ(first.bytes, old_name);
    const std::string given = "\" given to \"";
    ASSERT_EQ(out.substr(first.quote, given.size()), given) << out;
    ReadBack second = read_name(out, first.quote + given.size());
    ASSERT_EQ(second.fault, "") << out;
    EXPECT_LT(second.bytes.size(), new_name.size());
    EXPECT_GT(second.bytes.size(), 0u);
    EXPECT_EQ(second.bytes, new_name.substr(0, second.bytes.size()));
    const std::string line_one = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(line_one.substr(second.quote), "\"...\n");
    // Cut at the last \xNN that fits before line_max, with room for the quote.
    const std::size_t longest = prefix().size() + 2 + line_max + 1 + line_cut_mark.size() + 1;
    EXPECT_LE(line_one.size(), longest);
    EXPECT_GE(line_one.size(), longest - 4);
    EXPECT_EQ(out.substr(line_one.size()), prefix() + ": next line\n") << "glued";
}

// The connect line of a worker, built as the worker builds it, with a name of 63 bytes that
// each escape to \xNN and the longest address: whole, one newline, the name read back.
TEST(ServerLogLine, TheLongestConnectLineIsWholeAndReadsBack) {
    const std::string name = xnn_name(0);
    in6_addr peer{};
    ASSERT_EQ(inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", &peer), 1);
    StderrCapture captured;
    Line line;
    line.add_prefix();
    line.add(":> Connect -> [");
    add_address(line, peer);
    line.add("] STAT= \"");
    add_escaped(line, name.data(), name.size());
    line.add("\" TIME: ");
    add_ctime(line, 0);
    line.write_out();
    EXPECT_FALSE(line.cut);

    const std::string out = captured.text();
    expect_one_line(out, "connect line");
    const std::string head =
        prefix() + ":> Connect -> [ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe] STAT= \"";
    ASSERT_EQ(out.substr(0, head.size()), head);
    ReadBack r = read_name(out, head.size());
    ASSERT_EQ(r.fault, "");
    EXPECT_EQ(r.bytes, name);
    EXPECT_EQ(r.quote, head.size() + 4 * name.size());
    EXPECT_EQ(out.substr(r.quote, 8), "\" TIME: ");
    EXPECT_EQ(out.size(), r.quote + 8 + 25);  // the ctime date and its newline
}

// Wherever the room ends, a name is cut between two of its pieces (escapes, characters of
// UTF-8, plain bytes) and reads back to a prefix of itself; a name that fits is whole and the
// line goes on after it.
TEST(ServerLogLine, ANameIsCutOnlyBetweenItsPieces) {
    const std::string names[] = {
        xnn_name(5),
        std::string(21, '\0').replace(0, 21,
                                      "\xC2\x85\xC2\x9B\xE2\x80\xAE\xE2\x81\xA6-\xC2\x80"
                                      "ab\xF0\x9F\x98\x80"),
        "tab\there \"quoted\" back\\slash \xF0\x9F\x98\x80\xF0\x9F\x98\x80 caf\xC3\xA9 \x01",
    };
    for (const std::string& name : names) {
        for (std::size_t filler = line_max - 70; filler <= line_max; ++filler) {
            StderrCapture captured;
            Line line;
            line.add(std::string(filler, 'f'));
            line.add(" \"");
            add_escaped(line, name.data(), name.size());
            line.add("\" after");
            line.write_out();
            const std::string out = captured.text();
            const std::string what = "filler " + std::to_string(filler);
            expect_one_line(out, what);
            EXPECT_LE(out.size(), line_max + 1 + 1 + line_cut_mark.size() + 1) << what;
            if (filler + 2 > line_max) {
                EXPECT_EQ(out, std::string(filler, 'f') +
                                   std::string(" \"").substr(0, line_max - filler) + "...\n");
                continue;
            }
            ReadBack r = read_name(out, filler + 2);
            ASSERT_EQ(r.fault, "") << what << ": " << out;
            EXPECT_EQ(r.bytes, name.substr(0, r.bytes.size())) << what;
            const std::string rest = out.substr(r.quote);
            if (r.bytes.size() < name.size()) {
                EXPECT_EQ(rest, "\"...\n") << what;
                continue;
            }
            // Whole, with its quote; what follows it is whole or cut and marked.
            const std::string after = "\" after";
            if (rest != after + "\n") {
                ASSERT_GE(rest.size(), 1 + line_cut_mark.size() + 1) << what << rest;
                const std::string kept = rest.substr(0, rest.size() - line_cut_mark.size() - 1);
                EXPECT_EQ(rest.substr(kept.size()), "...\n") << what;
                EXPECT_EQ(after.substr(0, kept.size()), kept) << what;
            }
        }
    }
}

}  // namespace

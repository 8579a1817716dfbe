// Tests of the server's log lines as an operator reads them, on the real binary: names of the
// longest escaped form leave every line on a line of its own, whole or cut and marked.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "harness.h"
#include "log_reading.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

namespace {

// Each line of log begins with the server's prefix, holds it once and ends with its newline.
void expect_lines_apart(const std::string& log) {
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("Brellix-", 0), 0u) << line;
        EXPECT_EQ(occurrences(line, "Brellix-"), 1u) << "glued: " << line;
    }
}

}  // namespace

// 300 names of 63 bytes that each escape to \xNN fill the table and end; a 301st takes the
// entry idle longest, and the line that tells it, with both names, is cut after the first
// and marked, the next line on a line of its own. Every connect and exit line is whole.
TEST(ServerLogLines, TheLongestNamesLeaveEveryLineApart) {
    Server srv;
    for (int k = 0; k < stat_max_entries; ++k) {
        {
            Fd s(tcp_connect(srv.port));
            ASSERT_TRUE(send_bytes(s, xnn_name(k)));
            ASSERT_TRUE(connects(srv, static_cast<size_t>(k) + 1)) << k;
        }
        ASSERT_TRUE(exits(srv, static_cast<size_t>(k) + 1)) << k;
    }
    ASSERT_TRUE(poll_until([&] { return child_count(srv.proc.pid()) == 0; }, 10s));
    const std::string new_name = xnn_name(stat_max_entries);
    {
        Fd newcomer(tcp_connect(srv.port));
        ASSERT_TRUE(send_bytes(newcomer, new_name));
        ASSERT_TRUE(connects(srv, stat_max_entries + 1));
    }
    ASSERT_TRUE(exits(srv, stat_max_entries + 1));
    srv.proc.drain();
    const std::string log = srv.proc.err();
    expect_lines_apart(log);

    const std::string head =
        "Brellix-" + std::to_string(srv.proc.pid()) + ": -- Entry 0 of idle STAT \"";
    std::size_t at = log.find(head);
    ASSERT_NE(at, log.npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ReadBack old_name = read_name(log, at + head.size());
    ASSERT_EQ(old_name.fault, "");
    EXPECT_EQ(old_name.bytes, xnn_name(0));
    const std::string given = "\" given to \"";
    ASSERT_EQ(log.substr(old_name.quote, given.size()), given);
    ReadBack cut = read_name(log, old_name.quote + given.size());
    ASSERT_EQ(cut.fault, "");
    EXPECT_EQ(cut.bytes, new_name.substr(0, cut.bytes.size()));
    EXPECT_EQ(log.substr(cut.quote, 5), "\"...\n");

    // The connect and exit lines read back to the very names.
    for (const char* what :
         {":> Connect -> [127.0.0.1] STAT= \"", ":> Exit -> [127.0.0.1] STAT= \""}) {
        at = log.rfind(what);
        ASSERT_NE(at, log.npos) << what;
        ReadBack name = read_name(log, at + std::string(what).size());
        ASSERT_EQ(name.fault, "") << what;
        EXPECT_EQ(name.bytes, new_name) << what;
        EXPECT_EQ(log.substr(name.quote, 8), "\" TIME: ") << what;
    }
}

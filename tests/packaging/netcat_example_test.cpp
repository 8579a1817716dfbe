// The pages' plain reporter: `{ printf %s NAME; sleep 1; printf %s VALUES; sleep 3600; } |
// nc HOST PORT`, run by the shell against the built server. The pause is what separates the
// name from the values, and a trailing newline is part of the text. The test pauses 3
// seconds, not 1, so that a loaded machine cannot make the server read both at once.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using namespace support;

struct Case {
    const char* label;
    const char* send_values;  // the shell command that writes the values text
    const char* stored;       // what the entry then holds
};

class NetcatReporter : public ::testing::TestWithParam<Case> {};

TEST_P(NetcatReporter, NamePauseValuesMakeACurrentStat) {
    const Case& c = GetParam();
    Server server;
    std::string pipeline = std::string("{ printf %s nc.stat; sleep 3; ") + c.send_values +
                           "; sleep 3600; } | nc 127.0.0.1 " + std::to_string(server.port);
    Process reporter("/bin/sh", {"sh", "-c", pipeline});
    Table table(server.key.key());
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(poll_until([&] { return table.active(0) == 1; }, 20s))
        << "count " << table.count() << "; server: " << server.proc.err()
        << "; reporter: " << reporter.err();
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.name(0), "nc.stat");
    EXPECT_EQ(table.values(0), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NetcatReporter,
    ::testing::Values(Case{"printf", "printf %s 'up 3 days'", "up 3 days"},
                      Case{"echo", "echo 'up 3 days'", "up 3 days\n"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.label); });

}  // namespace

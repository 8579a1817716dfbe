// Tests of the status server, run on the real binary over TCP on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace th;

TEST(ServerStart, ReadyAndEmptiedTable) {
    Server srv;
    Table t(srv.key.key());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.count(), 0);
}

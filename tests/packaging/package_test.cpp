// The programs of the Debian package, run from the tree that dpkg-deb unpacked (its path in
// PACKAGE_ROOT): the server, the printer and the reporter meet on loopback and through the
// segment, each under the path the package gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

using namespace support;

std::string package_path(const char* relative) {
    const char* root = std::getenv("PACKAGE_ROOT");
    return std::string(root != nullptr ? root : "") + relative;
}

class Package : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PACKAGE_ROOT"), nullptr) << "PACKAGE_ROOT is not set";
        for (const char* program :
             {"/usr/sbin/Brellix", "/usr/bin/Morventil", "/usr/libexec/brellix/client"})
            ASSERT_EQ(access(package_path(program).c_str(), X_OK), 0) << program;
    }
};

TEST_F(Package, ProgramsFromTheUnpackedTreeReportAndPrintAStat) {
    ShmKey key;  // declared first: removed after every process below has ended
    uint16_t port = free_port();
    BrellixOptions packaged;
    packaged.path = package_path("/usr/sbin/Brellix");
    auto started = start_brellix(key.key(), port, packaged);
    ASSERT_TRUE(started);
    Process& server = *started;
    Process printer(package_path("/usr/bin/Morventil"), {"Morventil", key.str(), "1"});
    Process reporter(package_path("/usr/libexec/brellix/client"),
                     {"client", "-h", "127.0.0.1", "-p", std::to_string(port), "-n", "pkg.check",
                      "-v", "from the package"});

    // The reporter's first values text comes 10 seconds after its name.
    EXPECT_TRUE(server.wait_stderr("STAT= \"pkg.check\"", 10s)) << server.err();
    EXPECT_TRUE(printer.wait_stdout("\npkg.check from the package\n", 40s)) << printer.out();
    Table table(key.key());
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.name(0), "pkg.check");
    EXPECT_EQ(table.values(0), "from the package");
    EXPECT_EQ(table.active(0), 1);
}

}  // namespace

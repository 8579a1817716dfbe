// Unit tests of the rights parser (rights.h), in process: files of lines and the verdict on
// each, and what a refused file leaves in force.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "rights.h"

using namespace support;
using namespace std::string_literals;

namespace {

in6_addr address(const char* text) {
    in6_addr a{};
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        a.s6_addr[10] = a.s6_addr[11] = 0xFF;
        std::memcpy(a.s6_addr + 12, &v4, 4);
        return a;
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// rights_load of a file holding text; "" when it loaded, else its reason without the path.
std::string load(const std::string& text, bool again) {
    TempDir dir("brellix-rights-parser");
    std::string path = dir.write("rights", text);
    char why[512] = "";
    if (rights_load(path.c_str(), again, why, sizeof why)) return "";
    std::string reason = why;
    EXPECT_EQ(reason.rfind(path + ": ", 0), 0u) << reason;
    return reason.substr(std::min(reason.size(), path.size() + 2));
}

std::string repeated(const std::string& line, std::size_t n) {
    std::string text;
    text.reserve(line.size() * n);
    for (std::size_t i = 0; i < n; ++i) text += line;
    return text;
}

struct Case {
    const char* what;
    std::string text;
    std::string reason;  // "" when the file loads
    int rules;           // when it loads
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"two rules", "127.0.0.1 *\n::1 *\n", "", 2},
        {"comments, blanks, a comment after the patterns",
         "# rights\n\n  \t \n127.0.0.0/8 web-* db-? # not a pattern\n", "", 1},
        {"a line ending CR LF", "127.0.0.1 *\r\n", "", 1},
        {"a comment alone", "# no rules yet\n", "", 0},
        {"an IPv4 prefix of 0, an IPv6 one of 128", "0.0.0.0/0 *\n::1/128 *\n", "", 2},
        {"not an address", "127.0.0.1 *\n300.1.2.3 *\n",
         "line 2: \"300.1.2.3\" is not an IPv4 or IPv6 address", 0},
        {"a host name", "localhost *\n", "line 1: \"localhost\" is not an IPv4 or IPv6 address", 0},
        {"an IPv4 prefix too long", "# fine\n\n10.0.0.0/33 *\n",
         "line 3: \"/33\" is not a prefix length of 0 to 32", 0},
        {"an IPv6 prefix too long", "::1/129 *\n",
         "line 1: \"/129\" is not a prefix length of 0 to 128", 0},
        {"an empty prefix length", "::1/ *\n", "line 1: \"/\" is not a prefix length of 0 to 128",
         0},
        {"a negative prefix length", "10.0.0.0/-1 *\n",
         "line 1: \"/-1\" is not a prefix length of 0 to 32", 0},
        {"a prefix length with a letter", "10.0.0.0/8x *\n",
         "line 1: \"/8x\" is not a prefix length of 0 to 32", 0},
        {"a prefix length of four digits", "10.0.0.0/0008 *\n",
         "line 1: \"/0008\" is not a prefix length of 0 to 32", 0},
        {"no pattern", "127.0.0.1\n", "line 1: no name pattern after \"127.0.0.1\"", 0},
        {"a NUL byte in a word", "127.0.0.1 *\n127.0.0.1\0junk *\n"s, "line 2: a NUL byte", 0},
        {"a NUL byte in a comment", "# a\0b\n127.0.0.1 *\n"s, "line 1: a NUL byte", 0},
        {"a last pattern cut short", "127.0.0.1 *\n192.0.2.0/24 web-*",
         "line 2: no newline at its end, as in a file still being written", 0},
        {"a last comment without its newline", "127.0.0.1 *\n# end",
         "line 2: no newline at its end, as in a file still being written", 0},
        {"as many rules as may be", repeated("127.0.0.1 *\n", rights_max_rules), "",
         rights_max_rules},
        {"one rule too many", repeated("127.0.0.1 *\n", rights_max_rules + 1),
         "more than " + std::to_string(rights_max_rules) + " rules", 0},
        {"as long as may be", repeated("#\n", rights_max_bytes / 2), "", 0},
        {"one byte too long", repeated("#\n", rights_max_bytes / 2) + "\n",
         "longer than " + std::to_string(rights_max_bytes) + " bytes", 0},
    };
    return all;
}

}  // namespace

// Each file, at start-up and read again, loads its rules or is refused with its line and
// reason; a refused file leaves the rules in force as they were.
TEST(RightsParser, EachFileLoadsOrIsRefusedWithItsLineAndReason) {
    for (bool again : {false, true}) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.what) + (again ? ", read again" : ", at start-up"));
            ASSERT_EQ(load("192.0.2.1 kept\n", again), "");
            EXPECT_EQ(load(c.text, again), c.reason);
            if (c.reason.empty()) {
                EXPECT_EQ(rights_count(), c.rules);
            } else {
                EXPECT_EQ(rights_count(), 1);
                EXPECT_TRUE(rights_allow_name(address("192.0.2.1"), user_none, "kept"));
            }
        }
    }
}

// An empty file is refused when read again, as a file being written in place is empty for a
// moment; at start-up it is a file of no rules, which lets no peer connect.
TEST(RightsParser, AnEmptyFileIsRefusedWhenReadAgainAndLetsNoPeerInAtStartUp) {
    ASSERT_EQ(load("127.0.0.1 *\n", false), "");
    EXPECT_EQ(load("", true), "empty, as a file being written in place is");
    EXPECT_TRUE(rights_allow_peer(address("127.0.0.1")));
    EXPECT_EQ(load("", false), "");
    EXPECT_EQ(rights_count(), 0);
    EXPECT_FALSE(rights_allow_peer(address("127.0.0.1")));
}

TEST(RightsParser, AFileThatCannotBeReadIsRefusedWithTheSystemsReason) {
    char why[512] = "";
    EXPECT_FALSE(rights_load("/nonexistent/allow", true, why, sizeof why));
    EXPECT_STREQ(why, "/nonexistent/allow: No such file or directory");
}

// The rules loaded are the ones the file says: prefixes hold the addresses under them (an
// IPv4 peer also as it reaches a dual-stack socket), patterns match names byte for byte.
TEST(RightsParser, PrefixesHoldTheirAddressesAndPatternsTheirNames) {
    ASSERT_EQ(load("192.0.2.0/24 web-* db-?\n2001:db8:1::/48 sensor-*\n10.1.2.3/8 any\n", false),
              "");
    struct Check {
        const char* peer;
        const char* name;
        bool peer_allowed, name_allowed;
    };
    const std::vector<Check> checks{
        {"192.0.2.7", "web-1", true, true},
        {"192.0.2.7", "db-7", true, true},
        {"192.0.2.7", "db-12", true, false},
        {"192.0.3.1", "web-1", false, false},
        {"2001:db8:1:ff::9", "sensor-a", true, true},
        {"2001:db8:2::1", "sensor-a", false, false},
        {"10.200.0.1", "any", true, true},  // the host bits beyond /8 are ignored
        {"::ffff:192.0.2.7", "web-x", true, true},
    };
    for (const Check& c : checks) {
        EXPECT_EQ(rights_allow_peer(address(c.peer)), c.peer_allowed) << c.peer;
        EXPECT_EQ(rights_allow_name(address(c.peer), user_none, c.name), c.name_allowed)
            << c.peer << " " << c.name;
    }
}

// A rule may name the local user it is for, by uid or by a name of /etc/passwd, within the
// loopback addresses only; it applies to that user's connections alone, never to a peer whose
// user is not known.
TEST(ServerRightsUsers, ARuleNamingAUserAppliesToThatUserAlone) {
    struct Refused {
        const char* line;
        const char* reason;
    };
    const Refused refused[] = {
        {"127.0.0.1 user= x\n", "line 1: no user after \"user=\""},
        {"127.0.0.1 user=no-such-user-here x\n",
         "line 1: \"no-such-user-here\" is no user of /etc/passwd nor a uid"},
        {"192.0.2.0/24 user=0 x\n", "line 1: \"user=\" names a local user, so its prefix must "
                                   "lie within 127.0.0.0/8 or be ::1"},
        {"127.0.0.0/7 user=0 x\n", "line 1: \"user=\" names a local user, so its prefix must "
                                  "lie within 127.0.0.0/8 or be ::1"},
        {"::/0 user=0 x\n", "line 1: \"user=\" names a local user, so its prefix must lie "
                           "within 127.0.0.0/8 or be ::1"},
        {"127.0.0.1 user=0\n", "line 1: no name pattern after \"user=0\""},
    };
    for (const Refused& r : refused) EXPECT_EQ(load(r.line, false), r.reason) << r.line;

    ASSERT_EQ(load("127.0.0.0/8 user=root root-*\n127.0.0.0/8 user=65534 nobody-*\n"
                   "::1 user=0 six-*\n192.0.2.0/24 web-*\n",
                   false),
              "");
    const in6_addr lo = address("127.0.0.1"), six = address("::1"), web = address("192.0.2.7");
    EXPECT_TRUE(rights_allow_peer(lo, user_of(0)));
    EXPECT_TRUE(rights_allow_peer(lo, user_of(65534)));
    EXPECT_FALSE(rights_allow_peer(lo, user_of(1000)));
    EXPECT_FALSE(rights_allow_peer(lo, user_unknown));
    EXPECT_FALSE(rights_allow_peer(lo, user_none));
    EXPECT_TRUE(rights_allow_name(lo, user_of(0), "root-disk"));
    EXPECT_FALSE(rights_allow_name(lo, user_of(0), "nobody-disk"));
    EXPECT_TRUE(rights_allow_name(lo, user_of(65534), "nobody-disk"));
    EXPECT_FALSE(rights_allow_name(lo, user_of(65534), "root-disk"));
    EXPECT_TRUE(rights_allow_name(six, user_of(0), "six-a"));
    EXPECT_FALSE(rights_allow_name(six, user_of(65534), "six-a"));
    EXPECT_TRUE(rights_allow_name(web, user_none, "web-1"));
}


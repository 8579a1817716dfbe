// Unit tests of how the server writes and keys peer addresses (address.h): the text of an
// address as its log lines show it, the prefix of a key, and one key for an IPv4 peer whether
// it reached an IPv4 socket or a dual-stack IPv6 one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "address.h"

namespace {

in6_addr ipv6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

sockaddr_storage from_ipv4(const char* text) {
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    return s;
}

sockaddr_storage from_ipv6(const char* text) {
    sockaddr_storage s{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = ipv6(text);
    return s;
}

std::string text_of(const in6_addr& a) {
    Line line;
    add_address(line, a);
    return std::string(line.text, line.len);
}

std::string text_of(const PeerKey& key) {
    Line line;
    add_peer_key(line, key);
    return std::string(line.text, line.len);
}

struct Written {
    const char* address;  // any text form inet_pton takes
    const char* shown;    // what a log line shows
};

// The canonical form: lower-case hex without leading zeros, the first longest run of two or
// more zero groups as "::", a single zero group as "0"; an IPv4 peer in dotted decimal.
const Written forms[] = {
    {"::", "::"},
    {"::1", "::1"},
    {"1::", "1::"},
    {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
    {"2001:db8::ABCD", "2001:db8::abcd"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
    {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
    {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
    {"0:0:1:0:0:0:0:0", "0:0:1::"},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"0010:0100:1000:000f::", "10:100:1000:f::"},
    {"::192.0.2.1", "::c000:201"},
    {"::ffff:192.0.2.1", "192.0.2.1"},
    {"::ffff:0.0.0.0", "0.0.0.0"},
    {"::ffff:255.255.255.255", "255.255.255.255"},
    {"::ffff:127.0.0.1", "127.0.0.1"},
    {"::fffe:127.0.0.1", "::fffe:7f00:1"},
};

TEST(ServerAddress, IsWrittenInItsCanonicalForm) {
    for (const Written& w : forms) EXPECT_EQ(text_of(ipv6(w.address)), w.shown) << w.address;
}

TEST(ServerAddress, AnIPv4PeerIsWrittenInDottedDecimalFromEitherFamily) {
    for (const char* v4 : {"127.0.0.1", "10.20.30.40", "0.0.0.0", "255.255.255.255"}) {
        EXPECT_EQ(text_of(canonical_address(from_ipv4(v4))), v4);
        EXPECT_EQ(text_of(canonical_address(from_ipv6(("::ffff:" + std::string(v4)).c_str()))), v4);
    }
}

TEST(ServerAddress, AnIPv4PeerIsOnePeerFromEitherFamily) {
    const char* peers[] = {"127.0.0.1", "127.0.0.2", "192.0.2.77"};
    for (const char* a : peers) {
        PeerKey by_v4 = peer_key(canonical_address(from_ipv4(a)));
        PeerKey by_v6 =
            peer_key(canonical_address(from_ipv6(("::ffff:" + std::string(a)).c_str())));
        EXPECT_TRUE(by_v4 == by_v6) << a;
        EXPECT_EQ(peer_hash(by_v4), peer_hash(by_v6)) << a;
        EXPECT_TRUE(is_ipv4(canonical_address(from_ipv4(a)))) << a;
        for (const char* b : peers) {
            if (std::strcmp(a, b) == 0) continue;
            EXPECT_FALSE(by_v4 == peer_key(canonical_address(from_ipv4(b)))) << a << " " << b;
        }
    }
}

TEST(ServerAddress, AnIPv6PeerIsItsSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool one_peer;
    };
    const Case cases[] = {
        {"2001:db8:1::1", "2001:db8:1::2", true},
        {"2001:db8:1:0:ffff:ffff:ffff:ffff", "2001:db8:1::", true},
        {"2001:db8:1::1", "2001:db8:2::1", false},
        {"2001:db8:1:1::1", "2001:db8:1::1", false},
        // ::1 is in ::/64, which no IPv4 peer's key is.
        {"::1", "::2", true},
        {"::1", "::ffff:0.0.0.1", false},
        {"::ffff:127.0.0.1", "::fffe:127.0.0.1", false},
    };
    for (const Case& c : cases) {
        bool equal = peer_key(ipv6(c.a)) == peer_key(ipv6(c.b));
        EXPECT_EQ(equal, c.one_peer) << c.a << " and " << c.b;
        if (c.one_peer) {
            EXPECT_EQ(peer_hash(peer_key(ipv6(c.a))), peer_hash(peer_key(ipv6(c.b))));
        }
    }
}

TEST(ServerAddress, AKeyIsWrittenAsTheAddressOrTheSlash64) {
    const Written keys[] = {
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"2001:db8:1:0:abcd::1", "2001:db8:1::/64"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"ffff:ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff::/64"},
    };
    for (const Written& k : keys)
        EXPECT_EQ(text_of(peer_key(ipv6(k.address))), k.shown) << k.address;
}

// A loopback address's local users are peers of their own, each named in the key's text; one
// whose user was not found is one more peer, never a user's.
TEST(ServerAddress, LocalUsersOfOneAddressAreKeysOfTheirOwn) {
    const in6_addr a = ipv6("::ffff:127.0.0.1");
    const PeerKey root = peer_key(a, user_of(0)), nobody = peer_key(a, user_of(65534)),
                  unknown = peer_key(a, user_unknown), plain = peer_key(a);
    EXPECT_FALSE(root == nobody);
    EXPECT_FALSE(root == unknown);
    EXPECT_FALSE(root == plain);
    EXPECT_TRUE(root == peer_key(Peer{a, user_of(0)}));
    EXPECT_NE(peer_hash(root), peer_hash(nobody));
    EXPECT_EQ(text_of(root), "127.0.0.1 (uid 0)");
    EXPECT_EQ(text_of(nobody), "127.0.0.1 (uid 65534)");
    EXPECT_EQ(text_of(unknown), "127.0.0.1 (uid unknown)");
    EXPECT_EQ(text_of(plain), "127.0.0.1");
    EXPECT_EQ(text_of(peer_key(ipv6("::1"), user_of(1000))), "::/64 (uid 1000)");
}

TEST(ServerAddress, LoopbackIsTheIPv4EightAndIPv6One) {
    for (const char* yes : {"::ffff:127.0.0.1", "::ffff:127.255.0.9", "::1"})
        EXPECT_TRUE(is_loopback(ipv6(yes))) << yes;
    for (const char* no : {"::ffff:128.0.0.1", "::ffff:10.0.0.1", "::", "::2", "fe80::1",
                           "::127.0.0.1", "2001:db8::1"})
        EXPECT_FALSE(is_loopback(ipv6(no))) << no;
}

}  // namespace

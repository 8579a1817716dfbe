// The exporter's authentication as a unit: the credentials of an Authorization value at their
// real length, the cache of accepted credentials over time and new readings of the users, the
// check queue's bound and its giving up, and the verdicts of the checking threads.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "auth.h"
#include "bcrypt.h"
#include "clock.h"
#include "http_client.h"
#include "listen.h"

namespace {

using namespace std::chrono_literals;

using http_client::base64;

TEST(BasicCredentials, TakesUserAndPasswordAtTheirRealLength) {
    using namespace std::string_literals;
    struct Case {
        std::string value;
        bool ok;
        std::string user, password;
    };
    const Case cases[] = {
        {"Basic " + base64("scraper:correct horse"), true, "scraper", "correct horse"},
        {"basic  " + base64("scraper:correct horse") + " ", true, "scraper", "correct horse"},
        {"BASIC " + base64("a:b:c"), true, "a", "b:c"},  // the first colon ends the user
        {"Basic " + base64(":"), true, "", ""},
        {"Basic " + base64("scraper:correct horse\0junk"s), true, "scraper",
         "correct horse\0junk"s},
        {"Basic " + base64("scr\0aper:pw"s), true, "scr\0aper"s, "pw"},
        {"Basic YTpi", true, "a", "b"},  // no padding needed
        {"Basic YTpiYw", true, "a", "bc"},
        {"Basic " + base64("scraper"), false, "", ""},  // no colon
        {"Bearer " + base64("a:b"), false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
        {"Basic YTpi=", false, "", ""},  // padding where none belongs
        {"Basic YT==pi", false, "", ""},
        {"Basic YTp*", false, "", ""},
        {"Basic YTpiY", false, "", ""},  // a length no base64 text has
        {"Basic YTpi\0"s, false, "", ""},
        {"Basic\t" + base64("a:b"), false, "", ""},
        {"Basically " + base64("a:b"), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string user = "unset", password = "unset";
        ASSERT_EQ(basic_credentials(c.value, &user, &password), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

ClientKey key_of(const char* address) {
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1)
        ss.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1)
        ss.ss_family = AF_INET6;
    else
        ADD_FAILURE() << "not an address: " << address;
    return client_key(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(AuthBlock, AnIpv4Slash24OrAnIpv6Slash64) {
    const std::pair<const char*, const char*> same[] = {
        {"127.0.2.1", "127.0.2.200"},
        {"192.0.2.7", "::ffff:192.0.2.99"},
        {"2001:db8::1", "2001:db8::ffff:1"},
    };
    for (const auto& [a, b] : same) EXPECT_TRUE(auth_block(key_of(a)) == auth_block(key_of(b)));
    const std::pair<const char*, const char*> apart[] = {
        {"127.0.2.1", "127.0.3.1"},
        {"127.0.2.1", "127.1.2.1"},
        {"2001:db8::1", "2001:db8:0:1::1"},
        {"0.0.0.0", "::"},
    };
    for (const auto& [a, b] : apart) EXPECT_FALSE(auth_block(key_of(a)) == auth_block(key_of(b)));
    // On loopback, a local user's block is its own.
    ClientKey root = key_of("127.0.0.2"), nobody = key_of("127.0.0.3");
    root.user = 1;
    nobody.user = 65535;
    EXPECT_FALSE(auth_block(root) == auth_block(nobody));
    nobody.user = 1;
    EXPECT_TRUE(auth_block(root) == auth_block(nobody));
}

using support::bcrypt;

// A bcrypt hash of cost that no password matches.
std::string hash_matching_nothing(int cost) {
    std::string h = support::bcrypt_matching_nothing(cost);
    EXPECT_FALSE(h.empty());
    return h;
}

TEST(AuthCache, AHitExtendsTheEntry) {
    auth_keep_unchanged(nullptr);
    const double t0 = 1000;
    auth_remember("scraper", "pw", "hash", t0);
    EXPECT_TRUE(auth_cached("scraper", "pw", t0 + auth_cache_seconds - 1));
    // Used again just before it would have run out: it lives a whole period from then.
    const double later = t0 + 2 * auth_cache_seconds - 2;
    EXPECT_TRUE(auth_cached("scraper", "pw", later));
    EXPECT_FALSE(auth_cached("scraper", "other", later));
    EXPECT_FALSE(auth_cached("other", "pw", later));
    EXPECT_FALSE(auth_cached("scraper", "pw", later + auth_cache_seconds + 1));
    auth_keep_unchanged(nullptr);
}

TEST(AuthCache, UserAndPasswordAreNotRunTogether) {
    using namespace std::string_literals;
    auth_keep_unchanged(nullptr);
    auth_remember("a\0b"s, "c", "hash", 0);
    EXPECT_TRUE(auth_cached("a\0b"s, "c", 1));
    EXPECT_FALSE(auth_cached("a", "b\0c"s, 1));
    EXPECT_FALSE(auth_cached("a\0b\0c"s, "", 1));
    auth_keep_unchanged(nullptr);
}

TEST(AuthCache, ANewReadingKeepsTheUsersWhoseHashesItLeaves) {
    auth_keep_unchanged(nullptr);
    const std::string hash_a = bcrypt("pa", 4), hash_b = bcrypt("pb", 4), hash_c = bcrypt("pc", 4);
    auth_remember("a", "pa", hash_a, 0);
    auth_remember("b", "pb", hash_b, 0);
    auth_remember("c", "pc", hash_c, 0);
    // a as it was, b with a new hash of the same password, c gone.
    auto next = make_auth_users({{"a", hash_a}, {"b", bcrypt("pb", 4)}});
    auth_keep_unchanged(next.get());
    EXPECT_TRUE(auth_cached("a", "pa", 1));
    EXPECT_FALSE(auth_cached("b", "pb", 1));
    EXPECT_FALSE(auth_cached("c", "pc", 1));
    auth_keep_unchanged(nullptr);
    EXPECT_FALSE(auth_cached("a", "pa", 1));
}

TEST(AuthCache, AFailureIsRememberedBrieflyAndForgottenByANewReading) {
    auth_keep_unchanged(nullptr);
    const double t0 = 1000;
    auth_remember_failure("scraper", "wrong", t0);
    EXPECT_TRUE(auth_failed_recently("scraper", "wrong", t0 + auth_failure_seconds - 1));
    EXPECT_FALSE(auth_failed_recently("scraper", "other", t0 + 1));
    EXPECT_FALSE(auth_failed_recently("other", "wrong", t0 + 1));
    EXPECT_FALSE(auth_cached("scraper", "wrong", t0 + 1));  // a failure is never an acceptance
    // A hit does not extend it.
    EXPECT_FALSE(auth_failed_recently("scraper", "wrong", t0 + auth_failure_seconds + 1));
    auth_remember_failure("scraper", "wrong", t0);
    auto same_users = make_auth_users({{"scraper", bcrypt("right", 4)}});
    auth_keep_unchanged(same_users.get());
    EXPECT_FALSE(auth_failed_recently("scraper", "wrong", t0 + 1));
    // The table holds the newest auth_failure_entries.
    for (unsigned i = 0; i <= auth_failure_entries; ++i)
        auth_remember_failure("u", std::to_string(i), t0 + i * 0.1);
    const double t1 = t0 + auth_failure_entries * 0.1;
    EXPECT_FALSE(auth_failed_recently("u", "0", t1));
    EXPECT_TRUE(auth_failed_recently("u", "1", t1));
    EXPECT_TRUE(auth_failed_recently("u", std::to_string(auth_failure_entries), t1));
    auth_keep_unchanged(nullptr);
}

// The verdicts collected within bound, by tag.
std::map<void*, AuthVerdict> collect_until(std::size_t count, support::Millis bound) {
    static std::map<void*, AuthVerdict>* into;
    std::map<void*, AuthVerdict> got;
    into = &got;
    support::poll_until(
        [&] {
            auth_expire();
            auth_collect([](void* tag, AuthVerdict v) {
                EXPECT_EQ(into->count(tag), 0u) << "a second verdict for one check";
                (*into)[tag] = v;
            });
            return got.size() >= count;
        },
        bound);
    return got;
}

// Without the checking threads nothing leaves the queue but by being given up, so the
// waiting checks are counted exactly: however many one block or client sends, each may wait
// until auth_queue_max do, and each is answered busy, once, when it has waited too long.
TEST(AuthQueue, EveryCheckMayWaitAndEachGivenUpIsAnsweredOnce) {
    auto users = make_auth_users({{"u", hash_matching_nothing(4)}});
    std::vector<int> tags(auth_queue_max + 1);
    for (unsigned i = 0; i < auth_queue_max; ++i) {
        // Half from one address, the rest from 16 others of its /24 and from IPv6 /64s.
        std::string from = i % 2 == 0   ? "127.0.2.1"
                           : i % 4 == 1 ? "127.0.2." + std::to_string(i % 16 + 2)
                                        : "2001:db8:0:" + std::to_string(i % 8) + "::1";
        ASSERT_TRUE(auth_submit(users, key_of(from.c_str()), "u", "pw", &tags[i])) << i;
    }
    EXPECT_FALSE(auth_submit(users, key_of("192.0.2.1"), "u", "pw", &tags[auth_queue_max]));
    std::map<void*, AuthVerdict> given_up = collect_until(auth_queue_max, 10s);
    EXPECT_EQ(given_up.size(), auth_queue_max);
    for (const auto& [tag, verdict] : given_up) EXPECT_EQ(verdict, AuthVerdict::busy);
    auth_stop();
}

TEST(AuthQueue, TheCheckingThreadsGiveTheVerdicts) {
    ASSERT_TRUE(auth_start());
    // A cheap and a dearer user: the wrong password of the cheap one is padded to the dearer
    // cost, and still refused.
    auto users = make_auth_users({{"cheap", bcrypt("pc", 4)}, {"dear", bcrypt("pd", 6)}});
    struct Case {
        const char* user;
        const char* password;
        AuthVerdict verdict;
    };
    const Case cases[] = {
        {"cheap", "pc", AuthVerdict::accepted}, {"dear", "pd", AuthVerdict::accepted},
        {"cheap", "pd", AuthVerdict::refused},  {"dear", "pc", AuthVerdict::refused},
        {"nobody", "pc", AuthVerdict::refused}, {"", "", AuthVerdict::refused},
    };
    std::size_t n = std::size(cases);
    for (std::size_t i = 0; i < n; ++i) {
        // Blocks of their own, so that none waits for a place.
        std::string from = "127.0." + std::to_string(i + 1) + ".1";
        ASSERT_TRUE(auth_submit(users, auth_block(key_of(from.c_str())), cases[i].user,
                                cases[i].password, const_cast<Case*>(&cases[i])));
    }
    std::map<void*, AuthVerdict> got = collect_until(n, 30s);
    ASSERT_EQ(got.size(), n);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        EXPECT_EQ(got[const_cast<Case*>(&c)], c.verdict);
    }
    auth_stop();
}

}  // namespace

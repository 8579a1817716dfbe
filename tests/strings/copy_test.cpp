// strmov, strend, strxmov, strmake, strnmov: the bytes written, the pointer returned, and
// no read past the source's NUL or its bound.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "strprim.h"
#include "test_buffers.h"

using namespace std::string_literals;

namespace {

constexpr std::size_t huge = SIZE_MAX;  // a count, never a negative number
const std::string long_text(300, 'x');

struct MoveCase {
    std::string src;
};

TEST(Strmov, CopiesWithNulAndReturnsTheNul) {
    const MoveCase cases[] = {{""}, {"a"}, {"hello"}, {"\xff\x80\x01"}, {long_text}};
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.src);
        GuardedPage page;
        CanaryBuffer out(c.src.size() + 1);
        char* end = strmov(out.dst(), string_at_guard(page, c.src));
        EXPECT_EQ(end, out.dst() + c.src.size());
        EXPECT_EQ(out.image(), out.expected(c.src + '\0'));
    }
}

TEST(Strend, ReturnsTheNulOfTheString) {
    const MoveCase cases[] = {{""}, {"a"}, {"hello"}, {"\xff\x80"}, {long_text}};
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.src);
        GuardedPage page;
        const char* s = string_at_guard(page, c.src);
        EXPECT_EQ(strend(s), s + c.src.size());
        EXPECT_EQ(page.last(c.src.size() + 1), c.src + '\0');  // nothing written
    }
}

// strxmov takes its sources as a variable argument list; this spreads a vector over it.
char* strxmov_list(char* dst, const std::vector<const char*>& s) {
    switch (s.size()) {
        case 0:
            return strxmov(dst, nullptr);
        case 1:
            return strxmov(dst, s[0], nullptr);
        case 2:
            return strxmov(dst, s[0], s[1], nullptr);
        case 3:
            return strxmov(dst, s[0], s[1], s[2], nullptr);
        case 4:
            return strxmov(dst, s[0], s[1], s[2], s[3], nullptr);
    }
    ADD_FAILURE() << "too many sources";
    return nullptr;
}

struct ConcatCase {
    std::vector<std::string> sources;
    std::string joined;
};

TEST(Strxmov, ConcatenatesUpToTheNullPointerAndReturnsTheFinalNul) {
    const ConcatCase cases[] = {
        {{}, ""},                    // null pointer first: empty string
        {{"ab", "", "cd"}, "abcd"},  // an empty source adds nothing
        {{"x"}, "x"},
        {{"", "", ""}, ""},
        {{"hello", " ", "wor", "ld"}, "hello world"},
        {{long_text, "y"}, long_text + "y"},
    };
    for (const ConcatCase& c : cases) {
        SCOPED_TRACE(c.joined);
        std::array<GuardedPage, 4> pages;
        std::vector<const char*> sources;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            sources.push_back(string_at_guard(pages[i], c.sources[i]));
        }
        CanaryBuffer out(c.joined.size() + 1);
        char* end = strxmov_list(out.dst(), sources);
        EXPECT_EQ(end, out.dst() + c.joined.size());
        EXPECT_EQ(out.image(), out.expected(c.joined + '\0'));
    }
}

// Sources beyond the first few reach the routine on the stack rather than in registers; the
// null pointer is placed on each side of that boundary.
TEST(Strxmov, TakesLongListsAndStopsAtTheNullPointer) {
    char buf[32];
    char* end = strxmov(buf, "a", "b", "c", "d", "e", nullptr);
    EXPECT_EQ(end, buf + 5);
    EXPECT_STREQ(buf, "abcde");
    end = strxmov(buf, "a", "b", "c", "d", "e", "f", nullptr);
    EXPECT_EQ(end, buf + 6);
    EXPECT_STREQ(buf, "abcdef");
    end = strxmov(buf, "a", "", "c", "d", "e", "f", "g", "hi", "", "jk", nullptr);
    EXPECT_EQ(end, buf + 10);
    EXPECT_STREQ(buf, "acdefghijk");
    end = strxmov(buf, "a", "b", "c", nullptr);
    EXPECT_EQ(end, buf + 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(Strxmov, ChainsFromTheReturnedNul) {
    char buf[16];
    char* end = strxmov(buf, "ab", nullptr);
    end = strxmov(end, "cd", "e", nullptr);
    EXPECT_EQ(end, buf + 5);
    EXPECT_STREQ(buf, "abcde");
}

struct BoundedCase {
    std::string src;
    std::size_t n;
    std::string written;  // every byte the call writes, from dst on
    std::size_t result;   // offset of the returned pointer from dst
};

// The source holds only the bytes that n allows before the guard, so reading one more
// faults; the canaries show that nothing else is written.
void check_bounded(char* (*copy)(char*, const char*, std::size_t), const BoundedCase& c) {
    SCOPED_TRACE("src \"" + c.src + "\" n " + std::to_string(c.n));
    GuardedPage page;
    CanaryBuffer out(c.written.size());
    char* end = copy(out.dst(), bounded_at_guard(page, c.src, c.n), c.n);
    EXPECT_EQ(end, out.dst() + c.result);
    EXPECT_EQ(out.image(), out.expected(c.written));
}

TEST(Strmake, CopiesAtMostNBytesThenANul) {
    const BoundedCase cases[] = {
        {"abc", 0, "\0"s, 0},        // no source byte read
        {"abcdef", 3, "abc\0"s, 3},  // cut at n, closed by a NUL at n
        {"ab", 5, "ab\0"s, 2},       // bytes after the NUL, up to n, untouched
        {"abc", 3, "abc\0"s, 3},     // n equal to the length: the NUL is not read
        {"abc", 4, "abc\0"s, 3},     // n reaches just the NUL
        {"", 5, "\0"s, 0},
        {"ab", huge, "ab\0"s, 2},  // a huge n is a huge count
        {long_text, 299, long_text.substr(0, 299) + '\0', 299},
    };
    for (const BoundedCase& c : cases) check_bounded(strmake, c);
}

TEST(Strnmov, CopiesAtMostNBytesWithoutPadding) {
    const BoundedCase cases[] = {
        {"abc", 0, "", 0},        // nothing read or written
        {"abcdef", 3, "abc", 3},  // no NUL fitted: dst + n, no NUL written
        {"ab", 5, "ab\0"s, 2},    // NUL copied, the rest up to n not filled
        {"abc", 3, "abc", 3},     // n equal to the length: no NUL
        {"abc", 4, "abc\0"s, 3},
        {"", 5, "\0"s, 0},
        {"ab", huge, "ab\0"s, 2},  // a huge n is a huge count
        {long_text, 299, long_text.substr(0, 299), 299},
    };
    for (const BoundedCase& c : cases) check_bounded(strnmov, c);
}

}  // namespace

// strprim::strstr and strinstr: the first match, the empty pattern never found, and no read
// past the NUL of either string.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "strprim.h"
#include "test_buffers.h"

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

struct SearchCase {
    std::string text;
    std::string pattern;
    std::size_t at;  // offset of the match from the text's start, or none
};

const SearchCase search_cases[] = {
    {"", "", none},     // an empty pattern is never found,
    {"abc", "", none},  // not even in a nonempty text
    {"", "a", none},
    {"ab", "abc", none},  // text ends inside the pattern
    {"aaab", "aab", 1},   // a failed partial match resumes one byte later
    {"ababac", "abac", 2},
    {"abc", "abc", 0},  // the whole text
    {"abcabc", "ca", 2},
    {"abcabc", "c", 2},  // the first of two occurrences
    {"xyz", "z", 2},     // at the last byte
    {"abcab", "abx", none},
    {"aaa", "aab", none},                 // partial matches up to the text's NUL
    {"\x01\xff\xfe\x80", "\xfe\x80", 2},  // bytes with the high bit set
    {"\xe9t\xc3\xa9", "\xc3\xa9", 2},     // bytes compared for equality, not sign
};

// Text and pattern each end at a guard page, so a read past either NUL faults.
TEST(Strstr, FindsTheFirstOccurrence) {
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE("text \"" + c.text + "\" pattern \"" + c.pattern + "\"");
        GuardedPage text_page;
        GuardedPage pattern_page;
        const char* text = string_at_guard(text_page, c.text);
        const char* found = strprim::strstr(text, string_at_guard(pattern_page, c.pattern));
        EXPECT_EQ(found, c.at == none ? nullptr : text + c.at);
    }
}

TEST(Strinstr, GivesThePositionFromOneOrZero) {
    struct Case {
        std::string text;
        std::string pattern;
        std::size_t position;
    };
    const Case cases[] = {
        {"abcabc", "ca", 3},  // counted from 1
        {"abc", "ab", 1},     // at the start
        {"abc", "c", 3},      // at the end
        {"aaab", "aab", 2},   // after a failed partial match
        {"abc", "", 0},       // empty pattern: 0, where the C library's strstr would give 1
        {"", "", 0},          // empty text and pattern
        {"abc", "x", 0},      // absent
        {"ab", "abc", 0},     // longer than the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\" pattern \"" + c.pattern + "\"");
        GuardedPage text_page;
        GuardedPage pattern_page;
        EXPECT_EQ(
            strinstr(string_at_guard(text_page, c.text), string_at_guard(pattern_page, c.pattern)),
            c.position);
    }
}

}  // namespace

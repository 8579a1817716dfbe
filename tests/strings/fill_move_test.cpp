// strappend and bmove_upp: exactly the bytes named are written, in the right order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "strprim.h"
#include "test_buffers.h"

using namespace std::string_literals;

namespace {

const std::string canaries(CanaryBuffer::margin, canary_byte);

struct AppendCase {
    std::string s;
    std::size_t n;
    int fill;
    std::string after;  // the buffer of max(len, n) + 1 bytes afterwards
};

TEST(Strappend, MakesTheStringExactlyNCharactersLong) {
    const AppendCase cases[] = {
        {"ab", 5, '*', "ab***\0"s},        // padded, NUL at n
        {"abcdef", 3, '*', "abc\0ef\0"s},  // cut at n, the bytes after the cut untouched
        {"abc", 3, '*', "abc\0"s},         // already n long: unchanged
        {"abc", 0, '*', "\0bc\0"s},        // n 0: empty string
        {"", 4, '-', "----\0"s},
        {"", 0, '-', "\0"s},
        {"a", 3, 0x17f, "a\x7f\x7f\0"s},  // only the low 8 bits of fill are written
        {"a", 3, -1, "a\xff\xff\0"s},
        {"a", 3, 0, "a\0\0\0"s},  // a NUL fill byte is written like any other
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE("s \"" + c.s + "\" n " + std::to_string(c.n));
        // The buffer ends at the guard: when the string is longer than n its NUL is the last
        // readable byte, otherwise byte n is the last writable one.
        std::string before = c.s + '\0';
        before.resize(std::max(before.size(), c.n + 1), canary_byte);
        ASSERT_EQ(before.size(), c.after.size());
        GuardedPage page;
        strappend(page.place_at_end(before), c.n, c.fill);
        EXPECT_EQ(page.last(canaries.size() + before.size()), canaries + c.after);
    }
}

struct MoveCase {
    std::string before;
    std::size_t dst_end;  // offsets into the one buffer
    std::size_t src_end;
    std::size_t count;
    std::string after;
};

TEST(BmoveUpp, CopiesCountBytesTheLastOneFirst) {
    const MoveCase cases[] = {
        {"abcdef", 6, 3, 0, "abcdef"},          // count 0: nothing changes
        {"0123456789", 7, 5, 5, "0101234789"},  // bytes 0..4 moved up to 2..6
        {"abcdef", 6, 5, 5, "aabcde"},          // moved up by one over itself
        {"abcdefgh", 8, 3, 3, "abcdeabc"},      // apart, upwards
        {"abcdefgh", 3, 8, 3, "fghdefgh"},      // apart, downwards
        {"abc", 3, 3, 3, "abc"},                // onto itself
        // Moved down over itself, the last byte first repeats the last source byte: the
        // routine is a backward copy, not a memmove.
        {"abcdef", 5, 6, 5, "ffffff"},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.before + " -> " + c.after);
        CanaryBuffer buf(c.before.size());
        std::copy(c.before.begin(), c.before.end(), buf.dst());
        bmove_upp(buf.dst() + c.dst_end, buf.dst() + c.src_end, c.count);
        EXPECT_EQ(buf.image(), buf.expected(c.after));
    }
}

// Each area touches a guard at one end, so a byte read or written beyond either faults.
TEST(BmoveUpp, TouchesOnlyTheCountBytesOfEachArea) {
    GuardedPage probe;
    const std::size_t counts[] = {0, 1, 5, probe.size()};
    for (std::size_t count : counts) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::string block(count, '\0');
        for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<char>(i % 251 + 1);
        for (bool src_at_end : {true, false}) {
            GuardedPage from;
            GuardedPage to;
            const char* src = src_at_end ? from.place_at_end(block) : from.place_at_start(block);
            char* dst = src_at_end ? to.begin() : to.end() - count;
            bmove_upp(dst + count, src + count, count);

            std::string want(to.size(), canary_byte);
            want.replace(static_cast<std::size_t>(dst - to.begin()), count, block);
            EXPECT_EQ(std::string(to.begin(), to.end()), want);
        }
    }
}

}  // namespace

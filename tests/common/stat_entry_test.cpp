// The entry's write protocol against its reading, in process: a writer thread stores as a
// worker or the main process does, a reader thread reads as the printer and the exporter do,
// and no reading may show what no writer stored whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "stat_entry.h"

namespace {

// Text k is one letter repeated to a length of its own, so that a reading made of two texts
// shows itself by a mixed letter or a length that is not its letter's.
std::string text_of(int k) {
    char letter = static_cast<char>('a' + k % 26);
    std::size_t len = 1 + static_cast<std::size_t>(k % 26) * 19;  // 1 .. 476, one per letter
    return std::string(len, letter);
}

bool is_whole_text(const char* values) {
    std::size_t len = strnlen(values, stat_values_size);
    if (len == 0 || len == stat_values_size) return false;
    int k = values[0] - 'a';
    if (k < 0 || k >= 26) return false;
    return std::string(values, len) == text_of(k);
}

TEST(StatEntry, ReadingsOfATextReplacedWithoutPauseAreWholeTexts) {
    auto table = std::make_unique<STATtable>();
    stat_table_empty(table.get());
    stat_entry_register(table.get(), 0, "flood", 5);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string texts[26];
        for (int k = 0; k < 26; ++k) texts[k] = text_of(k);
        for (int k = 0; !stop.load(std::memory_order_relaxed); ++k)
            stat_entry_store_values(&table->entry[0], texts[k % 26].data(), texts[k % 26].size());
    });
    // Readings until enough were current, within a bound: the writer may start late on a
    // busy machine.
    STATentry copy{};
    long current = 0, torn = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (long i = 0; current < 100000; ++i) {
        if (i % 4096 == 0 && std::chrono::steady_clock::now() > until) break;
        if (!stat_entry_snapshot(&table->entry[0], &copy)) continue;
        ++current;
        if (!is_whole_text(copy.values)) ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << current << " current readings";
    EXPECT_GT(current, 0);
}

// After a connection's end clears the entry, no reading shows its last text as current, and
// after the entry is handed to another name, no reading shows the old text under the new name.
TEST(StatEntry, AClearedOrHandedOverEntryNeverShowsTheOldTextCurrent) {
    auto table = std::make_unique<STATtable>();
    stat_table_empty(table.get());
    STATentry* e = &table->entry[0];
    for (int round = 0; round < 2000; ++round) {
        stat_entry_register(table.get(), 0, "old", 3);
        stat_entry_store_values(e, "old text", 8);
        std::atomic<int> phase{0};
        std::thread writer([&] {
            stat_entry_clear(e);
            phase.store(1, std::memory_order_release);
            stat_entry_hand_over(e);
            stat_entry_register(table.get(), 0, "new", 3);
            phase.store(2, std::memory_order_release);
            stat_entry_store_values(e, "new text", 8);
        });
        STATentry copy{};
        for (;;) {
            int seen = phase.load(std::memory_order_acquire);
            bool current = stat_entry_snapshot(e, &copy);
            if (seen >= 1) {
                ASSERT_FALSE(current && std::strcmp(copy.values, "old text") == 0);
            }
            if (current && std::strcmp(copy.name, "new") == 0) {
                ASSERT_STREQ(copy.values, "new text");
            }
            if (seen == 2 && current) break;
        }
        writer.join();
    }
}

// A counted entry's name is whole: the count is raised after the name.
TEST(StatEntry, ACountedEntryHoldsItsWholeName) {
    auto table = std::make_unique<STATtable>();
    for (int round = 0; round < 50; ++round) {
        stat_table_empty(table.get());
        std::thread writer([&] {
            for (int i = 0; i < stat_max_entries; ++i) {
                std::string name = "stat-" + std::to_string(i) + std::string(40, 'x');
                stat_entry_register(table.get(), i, name.data(), name.size());
            }
        });
        int seen = 0;
        while (seen < stat_max_entries) {
            int count = stat_load(table->count);
            for (; seen < count; ++seen) {
                std::string want = "stat-" + std::to_string(seen) + std::string(40, 'x');
                ASSERT_EQ(std::string(table->entry[seen].name,
                                      strnlen(table->entry[seen].name, stat_name_size)),
                          want);
            }
        }
        writer.join();
    }
}

TEST(StatEntry, RegisteringAKnownEntryLeavesTheCount) {
    auto table = std::make_unique<STATtable>();
    stat_table_empty(table.get());
    stat_entry_register(table.get(), 0, "a", 1);
    stat_entry_register(table.get(), 1, "b", 1);
    stat_entry_register(table.get(), 0, "a", 1);
    EXPECT_EQ(stat_load(table->count), 2);
}

TEST(StatEntry, HoldsNameReadsWithinTheField) {
    STATentry e{};
    std::memcpy(e.name, "disk", 5);
    EXPECT_TRUE(stat_entry_holds_name(&e, "disk", 4));
    EXPECT_FALSE(stat_entry_holds_name(&e, "dis", 3));
    EXPECT_FALSE(stat_entry_holds_name(&e, "disks", 5));
    EXPECT_FALSE(stat_entry_holds_name(&e, "", 0));
    // A field with no NUL at all (any local user may write one) holds no name.
    std::memset(e.name, 'x', stat_name_size);
    std::string field(stat_name_size, 'x');
    EXPECT_FALSE(stat_entry_holds_name(&e, field.data(), stat_name_max));
    EXPECT_FALSE(stat_entry_holds_name(&e, field.data(), stat_name_size));
}

}  // namespace

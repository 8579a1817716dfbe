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
    for (long i = 0; current < 20000; ++i) {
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

// A reading's unchanged is whether the copy holds the very bytes it held before, its `active`
// included: a second reading of an entry left alone is unchanged, current or not, and a
// reading after any store that leaves other bytes is not.
struct EntryChange {
    const char* what;
    void (*before)(STATtable* table);  // the state of the first reading
    void (*change)(STATtable* table);  // then, before the second
    bool unchanged;
};

void PrintTo(const EntryChange& c, std::ostream* os) {
    *os << c.what;
}

void current_text(STATtable* t) {
    stat_entry_store_values(&t->entry[0], "1 2 3", 5);
}
void cleared_text(STATtable* t) {
    stat_entry_store_values(&t->entry[0], "1 2 3", 5);
    stat_entry_clear(&t->entry[0]);
}
void another_text(STATtable* t) {
    stat_entry_store_values(&t->entry[0], "4", 1);
}
void another_name(STATtable* t) {
    stat_entry_hand_over(&t->entry[0]);
    stat_entry_register(t, 0, "net", 3);
}
void nothing(STATtable*) {}

class EntryUnchanged : public testing::TestWithParam<EntryChange> {};

TEST_P(EntryUnchanged, SecondReading) {
    const EntryChange& c = GetParam();
    auto table = std::make_unique<STATtable>();
    stat_table_empty(table.get());
    stat_entry_register(table.get(), 0, "disk", 4);
    c.before(table.get());
    STATentry copy{};
    stat_entry_snapshot(&table->entry[0], &copy);
    STATentry first = copy;
    c.change(table.get());
    bool unchanged = !c.unchanged;
    stat_entry_snapshot(&table->entry[0], &copy, &unchanged);
    EXPECT_EQ(unchanged, c.unchanged);
    EXPECT_EQ(std::memcmp(&first, &copy, sizeof copy) == 0, c.unchanged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryUnchanged,
    testing::Values(EntryChange{"current, left alone", current_text, nothing, true},
                    EntryChange{"not current, left alone", cleared_text, nothing, true},
                    EntryChange{"never written, left alone", nothing, nothing, true},
                    EntryChange{"current, the same text stored again", current_text, current_text,
                                true},
                    EntryChange{"current, another text", current_text, another_text, false},
                    EntryChange{"current, then cleared", current_text, cleared_text, false},
                    EntryChange{"not current, current again with the same text", cleared_text,
                                current_text, false},
                    EntryChange{"not current, another name", cleared_text, another_name, false}),
    [](const testing::TestParamInfo<EntryChange>& p) { return "case" + std::to_string(p.index); });

// Under a writer that stores, clears and stores again texts of which two are alike, every
// reading's unchanged says whether the copy holds the bytes of the reading before it.
TEST(StatEntry, UnchangedIsExactUnderAWriter) {
    auto table = std::make_unique<STATtable>();
    stat_table_empty(table.get());
    stat_entry_register(table.get(), 0, "flood", 5);
    STATentry* e = &table->entry[0];
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = 0; !stop.load(std::memory_order_relaxed); ++k) {
            if (k % 3 == 2)
                stat_entry_clear(e);
            else
                stat_entry_store_values(e, k % 7 < 4 ? "same text" : "other", k % 7 < 4 ? 9 : 5);
        }
    });
    STATentry copy{}, before{};
    long readings = 0, wrong = 0, unchanged_seen = 0, changed_seen = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (long i = 0; readings < 200000 || unchanged_seen == 0 || changed_seen == 0; ++i) {
        if (i % 4096 == 0 && std::chrono::steady_clock::now() > until) break;
        std::memcpy(&before, &copy, sizeof copy);
        bool unchanged = false;
        stat_entry_snapshot(e, &copy, &unchanged);
        ++readings;
        (unchanged ? unchanged_seen : changed_seen)++;
        if (unchanged != (std::memcmp(&before, &copy, sizeof copy) == 0)) ++wrong;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0) << "of " << readings << " readings";
    EXPECT_GT(readings, 0);
}

// A table's reading is unchanged exactly when its copy holds the bytes it held: the count,
// every counted entry and the `active` of the rest. The table: "a" current, "b" current,
// "c" no longer current.
struct TableChange {
    const char* what;
    void (*change)(STATtable* table);
    bool unchanged;
};

void PrintTo(const TableChange& c, std::ostream* os) {
    *os << c.what;
}

void three_entries(STATtable* t) {
    stat_table_empty(t);
    stat_entry_register(t, 0, "a", 1);
    stat_entry_register(t, 1, "b", 1);
    stat_entry_register(t, 2, "c", 1);
    stat_entry_store_values(&t->entry[0], "1 2", 3);
    stat_entry_store_values(&t->entry[1], "x=1", 3);
    stat_entry_store_values(&t->entry[2], "gone", 4);
    stat_entry_clear(&t->entry[2]);
}

class TableUnchanged : public testing::TestWithParam<TableChange> {};

TEST_P(TableUnchanged, SecondReading) {
    const TableChange& c = GetParam();
    auto table = std::make_unique<STATtable>();
    three_entries(table.get());
    auto copy = std::make_unique<STATtable>();
    std::memset(copy.get(), 0, sizeof *copy);
    bool unchanged = true;
    stat_table_snapshot(table.get(), copy.get(), &unchanged);
    EXPECT_FALSE(unchanged) << "the first reading";
    auto first = std::make_unique<STATtable>(*copy);
    c.change(table.get());
    unchanged = !c.unchanged;
    stat_table_snapshot(table.get(), copy.get(), &unchanged);
    EXPECT_EQ(unchanged, c.unchanged);
    EXPECT_EQ(std::memcmp(first.get(), copy.get(), sizeof *copy) == 0, c.unchanged);
    // And a reading of the table left as it is now is unchanged.
    stat_table_snapshot(table.get(), copy.get(), &unchanged);
    EXPECT_TRUE(unchanged) << "the third reading";
}

void same_text_again(STATtable* t) {
    stat_entry_store_values(&t->entry[1], "x=1", 3);
}
void new_text(STATtable* t) {
    stat_entry_store_values(&t->entry[1], "x=2", 3);
}
void current_cleared(STATtable* t) {
    stat_entry_clear(&t->entry[0]);
}
void gone_current_again(STATtable* t) {
    stat_entry_store_values(&t->entry[2], "gone", 4);
}
void gone_renamed(STATtable* t) {
    stat_entry_hand_over(&t->entry[2]);
    stat_entry_register(t, 2, "d", 1);
}
void one_more(STATtable* t) {
    stat_entry_register(t, 3, "e", 1);
}
// The segment is writable by every local user: any count may be stored in it.
void count_lowered_past_current(STATtable* t) {
    stat_store(t->count, 1);
}
void count_lowered_past_gone(STATtable* t) {
    stat_store(t->count, 2);
}
void count_past_the_table(STATtable* t) {
    stat_store(t->count, 1000);
}
void left_alone(STATtable*) {}

INSTANTIATE_TEST_SUITE_P(
    Table, TableUnchanged,
    testing::Values(
        TableChange{"left alone", left_alone, true},
        TableChange{"the same text stored again", same_text_again, true},
        TableChange{"a new text", new_text, false},
        TableChange{"a current entry cleared", current_cleared, false},
        TableChange{"an entry current again", gone_current_again, false},
        TableChange{"an entry not current renamed", gone_renamed, false},
        TableChange{"a new entry", one_more, false},
        TableChange{"the count below a current entry", count_lowered_past_current, false},
        TableChange{"the count below an entry not current", count_lowered_past_gone, false},
        TableChange{"a count past the table", count_past_the_table, false}),
    [](const testing::TestParamInfo<TableChange>& p) { return "case" + std::to_string(p.index); });

}  // namespace

// The exporter's bodies as a unit, on a real segment: made once per reading of the table and
// shared by every request that reads the same bytes, made anew for a reading of other bytes.
#include <gtest/gtest.h>

#include <string>

#include "responses.h"
#include "shm.h"
#include "stat_entry.h"
#include "table_fill.h"

namespace {

using exporter_fixture::put_entry;

// The table: "a" and "b" current, "c" no longer current.
void fill(STATtable& t) {
    put_entry(t, 0, "a", "1 2", 1);
    put_entry(t, 1, "b", "x=1", 1);
    put_entry(t, 2, "c", "gone", 0);
    stat_store(t.count, 3);
}

struct ReadingCase {
    const char* what;
    void (*change)(const support::ShmKey& key, STATtable& t);
    bool same_body;
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.what;
}

void left_alone(const support::ShmKey&, STATtable&) {}
void same_text_again(const support::ShmKey&, STATtable& t) {
    stat_entry_store_values(&t.entry[1], "x=1", 3);
}
void new_text(const support::ShmKey&, STATtable& t) {
    stat_entry_store_values(&t.entry[1], "x=2", 3);
}
void cleared(const support::ShmKey&, STATtable& t) {
    stat_entry_clear(&t.entry[0]);
}
void not_current_renamed(const support::ShmKey&, STATtable& t) {
    stat_entry_hand_over(&t.entry[2]);
    stat_entry_register(&t, 2, "d", 1);
}
void new_entry(const support::ShmKey&, STATtable& t) {
    stat_entry_register(&t, 3, "e", 1);
}
void segment_gone(const support::ShmKey& key, STATtable&) {
    support::remove_segment(key.key());
}

// Starts the responses on a key and stops them, also when a test fails.
struct Responses {
    explicit Responses(key_t key) { started = responses_start(key, ExpositionOptions{}); }
    ~Responses() { responses_stop(); }
    Responses(const Responses&) = delete;
    Responses& operator=(const Responses&) = delete;
    bool started;
};

class BodiesShared : public testing::TestWithParam<ReadingCase> {};

// Each response is compared with the one before it only, which is still held when the next
// is made: a new body never shares the address of the one it replaces.
TEST_P(BodiesShared, ByTheRequestsThatReadTheSameBytes) {
    const ReadingCase& c = GetParam();
    support::ShmKey key;
    key.create(stat_table_size);
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    fill(*t);
    Responses responses(key.key());
    ASSERT_TRUE(responses.started);
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        MHD_Response* first = response_now(metrics, gzip);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(response_now(metrics, gzip), first) << "a second request, nothing changed";
    }
    MHD_Response* before[2] = {response_now(metrics, false), response_now(metrics, true)};
    c.change(key, *t);
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        MHD_Response* after = response_now(metrics, gzip);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after == before[gzip], c.same_body);
        EXPECT_EQ(response_now(metrics, gzip), after) << "a request after it, nothing changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodiesShared,
    testing::Values(ReadingCase{"left alone, an entry not current among them", left_alone, true},
                    ReadingCase{"the same text stored again", same_text_again, true},
                    ReadingCase{"a new text", new_text, false},
                    ReadingCase{"a current entry cleared", cleared, false},
                    ReadingCase{"an entry not current renamed", not_current_renamed, false},
                    ReadingCase{"a new entry", new_entry, false},
                    ReadingCase{"the segment gone", segment_gone, false}),
    [](const testing::TestParamInfo<ReadingCase>& p) { return "case" + std::to_string(p.index); });

}  // namespace

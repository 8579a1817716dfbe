// Random updates on the in-memory engine with injected failures of every kind. After every
// success, and after every failure with error_key_image_taken or error_key_no_room, each
// index holds exactly its records' images; no failure changes a record; the log replayed
// from the start gives the final records.
#include <array>
#include <thread>

#include "engine_fixture.h"
#include "update.h"

namespace isam_test {
namespace {

constexpr int untouched_cell = -4242;
constexpr std::uint32_t untouched_failed_key = 77;
constexpr std::uint32_t marker_bit = 0x100;  // cleared by every update that changes keys

bool starts_rollback(int error) {
    return error == error_key_image_taken || error == error_key_no_room;
}

int pick_error(std::mt19937& random) {
    constexpr std::array errors = {error_key_image_taken, error_key_no_room,
                                   error_no_current_record, EIO};
    return errors[random() % errors.size()];
}

std::string key_image(const std::string& record, std::uint32_t key) {
    std::string image;
    for (const key_segment& segment : test_keys()[key].segments)
        image += record.substr(segment.offset, segment.length);
    return image;
}

// The forward pass an update of `position` to `new_record` makes when nothing is injected.
struct forward_pass {
    std::vector<std::uint32_t> changed;  // changed keys, ascending
    bool unique_conflict = false;        // key 0's new image belongs to another record
    // Calls of each kind the pass makes, the failing one included.
    std::uint32_t deletes() const { return unique_conflict ? 1 : std::uint32_t(changed.size()); }
    std::uint32_t writes() const { return deletes(); }
    std::uint32_t rewrites() const { return unique_conflict ? 0 : 1; }
};

forward_pass plan(const std::vector<std::string>& records, std::uint32_t position,
                  const std::string& new_record) {
    forward_pass pass;
    for (std::uint32_t key = 0; key < test_keys().size(); ++key)
        if (key_image(records[position], key) != key_image(new_record, key))
            pass.changed.push_back(key);
    if (!pass.changed.empty() && pass.changed[0] == 0) {
        for (std::uint32_t other = 0; other < records.size(); ++other)
            if (other != position && key_image(records[other], 0) == key_image(new_record, 0))
                pass.unique_conflict = true;
    }
    return pass;
}

// What one update was set up to meet.
enum class scenario { plain, key_write, key_delete, record_write, readinfo, check, space, refusal };
constexpr unsigned scenario_count = 8;

// The outcome the set-up must give.
struct outcome {
    int error = 0;              // 0: success
    bool reaches_keys = true;   // the state word becomes updated_state (| watched bit)
    bool keeps_indexes = true;  // every index matches the records afterwards
    std::uint32_t failed_key = untouched_failed_key;
    std::size_t keys_tried = 0;  // changed keys the pass reached, the failing one included
};

outcome key_failure(int injected, std::uint32_t failing_index, const forward_pass& pass) {
    outcome expected;
    expected.error = injected == error_no_current_record ? error_record_gone : injected;
    expected.keeps_indexes = starts_rollback(injected);
    if (expected.keeps_indexes) expected.failed_key = pass.changed[failing_index];
    expected.keys_tried = failing_index + 1;
    return expected;
}

using UpdateProperty = EngineTable;

TEST_F(UpdateProperty, IndexesMatchRecordsAfterEveryUpdateThatMustKeepThem) {
    table_handle* handle = memory_table_open(table);
    table_share* share = handle->share;
    std::mt19937 random(20240611);
    unsigned seen[scenario_count] = {};
    unsigned rollbacks = 0;
    constexpr int update_count = 4000;
    for (int round = 0; round < update_count; ++round) {
        const std::uint32_t position = random() % table_records;
        unsigned char old_record[record_length];
        ASSERT_EQ(memory_table_read(handle, position, old_record), 0);
        const std::string new_text =
            mutated(std::string(reinterpret_cast<char*>(old_record), record_length), random);
        const table_snapshot before = memory_table_snapshot(table);
        const forward_pass pass = plan(before.records, position, new_text);
        handle->state_bits |= marker_bit;
        handle->watched_key = random() % 3;
        handle->failed_key = untouched_failed_key;
        share->option_bits = 0;
        share->space_limit = ample_space;

        // Without injection: success, or a rollback after key 0's write met another record's
        // image. Injected faults fall on calls the forward pass makes, never on the rollback.
        outcome expected;
        if (pass.unique_conflict) {
            expected.error = error_key_image_taken;
            expected.failed_key = 0;
            expected.keys_tried = 1;
        } else {
            expected.keys_tried = pass.changed.size();
        }
        auto kind = static_cast<scenario>(random() % 3 == 0 ? 0 : 1 + random() % 7);
        const int injected = pick_error(random);
        const auto injectable = [&](std::uint32_t calls) {
            if (calls == 0) kind = scenario::plain;
            return calls == 0 ? 0u : static_cast<std::uint32_t>(1 + random() % calls);
        };
        switch (kind) {
            case scenario::plain:
                break;
            case scenario::key_write:
                if (const std::uint32_t nth = injectable(pass.writes())) {
                    memory_table_fail_call(table, engine_operation::ck_write, nth, injected);
                    expected = key_failure(injected, nth - 1, pass);
                }
                break;
            case scenario::key_delete:
                if (const std::uint32_t nth = injectable(pass.deletes())) {
                    memory_table_fail_call(table, engine_operation::ck_delete, nth, injected);
                    expected = key_failure(injected, nth - 1, pass);
                }
                break;
            case scenario::record_write:
                if (injectable(pass.rewrites())) {
                    memory_table_fail_call(table, engine_operation::rewrite_record, 1, injected);
                    expected.error =
                        injected == error_no_current_record ? error_record_gone : injected;
                    expected.keeps_indexes = starts_rollback(injected);
                }
                break;
            case scenario::readinfo:
                memory_table_fail_call(table, engine_operation::readinfo, 1, injected);
                expected = {.error = injected, .reaches_keys = false};  // passed on as it is
                break;
            case scenario::check:
                memory_table_fail_call(table, engine_operation::check_old_record, 1, injected);
                expected = {
                    .error = injected == error_no_current_record ? error_record_gone : injected,
                    .reaches_keys = false};
                break;
            case scenario::space: {
                // At the boundary the update is refused; one above it, it goes on.
                const std::uint32_t reserve = key_reserve_units * share->space_unit * 2;
                const std::uint32_t above = random() % 2;
                share->space_limit = share->space_used + reserve + above;
                if (above == 0) expected = {.error = error_no_space, .reaches_keys = false};
                break;
            }
            case scenario::refusal:
                if (random() % 2) {
                    handle->state_bits &= ~current_record_bit;
                    expected = {.error = error_no_current_record, .reaches_keys = false};
                } else {
                    share->option_bits |= no_update_bit;
                    expected = {.error = error_updates_refused, .reaches_keys = false};
                }
                break;
        }
        const std::uint32_t state_before = handle->state_bits;
        _kel_thread_var()->error_number = untouched_cell;

        const int result = dovik_update(handle, old_record, bytes(new_text));

        ASSERT_EQ(memory_table_clear_faults(table), 0u) << "every injected fault fired";
        const table_snapshot after = memory_table_snapshot(table);
        SCOPED_TRACE("round " + std::to_string(round) + ", scenario " +
                     std::to_string(static_cast<unsigned>(kind)));
        ++seen[static_cast<unsigned>(kind)];
        if (expected.error == 0) {
            ASSERT_EQ(result, 0);
            ASSERT_EQ(_kel_thread_var()->error_number, untouched_cell);
            std::vector<std::string> records = before.records;
            records[position] = new_text;
            ASSERT_EQ(after.records, records);
        } else {
            ASSERT_EQ(result, -1);
            ASSERT_EQ(_kel_thread_var()->error_number, expected.error);
            ASSERT_EQ(after.records, before.records);
        }
        ASSERT_EQ(handle->failed_key, expected.failed_key);
        if (!expected.reaches_keys) {
            ASSERT_EQ(handle->state_bits, state_before);
            ASSERT_EQ(after.indexes, before.indexes);
            continue;
        }
        const auto tried_end = pass.changed.begin() + static_cast<long>(expected.keys_tried);
        const bool watched =
            std::find(pass.changed.begin(), tried_end, handle->watched_key) != tried_end;
        ASSERT_EQ(handle->state_bits, updated_state | (watched ? watched_key_changed_bit : 0));
        if (expected.keeps_indexes) {
            ASSERT_TRUE(indexes_match_records(after));
            if (expected.error != 0) ++rollbacks;
        } else {
            // Keys changed before the failure keep their new images. Repair, so that the next
            // round starts from indexes that match.
            memory_table_rebuild_indexes(table);
        }
    }

    // The run met every scenario often, and rollbacks of every kind.
    for (unsigned kind = 0; kind < scenario_count; ++kind) EXPECT_GT(seen[kind], 150u) << kind;
    EXPECT_GT(rollbacks, 300u);

    const std::vector<logged_update> log = read_log(dovik_log_file);
    EXPECT_EQ(log.size(), memory_table_calls(table, engine_operation::writeinfo));
    EXPECT_EQ(replayed(initial_records, log), memory_table_snapshot(table).records);
    memory_table_close(handle);
}

// Several threads update one table, each through its own handle, with injected failures that
// keep the indexes whole: a fault pending on the table may fire in any thread's update, so
// faults go only to calls a rollback never makes (readinfo, check, record write). The table lock
// keeps every update's key and record changes apart from the others', so the indexes match the
// records at every point another thread can see, and the log, written under that lock, orders the
// successful updates.
TEST_F(UpdateProperty, ConcurrentUpdatesKeepIndexesMatchingRecords) {
    constexpr int thread_count = 4;
    constexpr int updates_per_thread = 1500;
    std::atomic<unsigned> successes{0};
    auto run = [&](unsigned seed) {
        table_handle* handle = memory_table_open(table);
        std::mt19937 random(seed);
        for (int round = 0; round < updates_per_thread; ++round) {
            const std::uint32_t position = random() % table_records;
            unsigned char old_record[record_length];
            ASSERT_EQ(memory_table_read(handle, position, old_record), 0);
            const std::string new_text =
                mutated(std::string(reinterpret_cast<char*>(old_record), record_length), random);
            if (random() % 6 == 0) {
                const int error = random() % 2 ? error_key_image_taken : error_key_no_room;
                memory_table_fail_call(table, engine_operation::rewrite_record, 1, error);
            } else if (random() % 12 == 0) {
                memory_table_fail_call(
                    table,
                    random() % 2 ? engine_operation::readinfo : engine_operation::check_old_record,
                    1, EIO);
            }
            _kel_thread_var()->error_number = untouched_cell;
            if (dovik_update(handle, old_record, bytes(new_text)) == 0) {
                ASSERT_EQ(_kel_thread_var()->error_number, untouched_cell);
                ++successes;
            } else {
                const int error = _kel_thread_var()->error_number;
                ASSERT_TRUE(starts_rollback(error) || error == EIO ||
                            error == engine_error_stale_record)
                    << error;
            }
            if (round % 100 == 0) {
                ASSERT_TRUE(indexes_match_records(memory_table_snapshot(table)));
            }
        }
        memory_table_close(handle);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) threads.emplace_back(run, 1000 + t);
    for (std::thread& thread : threads) thread.join();

    memory_table_clear_faults(table);
    const table_snapshot final_state = memory_table_snapshot(table);
    EXPECT_TRUE(indexes_match_records(final_state));
    EXPECT_GT(successes.load(), 1000u);
    const std::vector<logged_update> log = read_log(dovik_log_file);
    EXPECT_EQ(log.size(), memory_table_calls(table, engine_operation::writeinfo));
    EXPECT_EQ(replayed(initial_records, log), final_state.records);
}

}  // namespace
}  // namespace isam_test

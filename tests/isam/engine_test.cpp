// The in-memory engine's own behaviour that the update's tests rely on: unique keys, the
// table lock, fault injection, the per-thread error cell and the log.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "update.h"

namespace isam_test {
namespace {

using EngineBehaviour = EngineTable;

// Key 0 is the unique key and key 1 the one that takes duplicates, in the order of test_keys.
TEST_F(EngineBehaviour, UniqueKeyRefusesAPresentImageAndOtherKeyTakesDuplicates) {
    table_handle* handle = memory_table_open(table);
    const unsigned char* first = bytes(initial_records[0]);
    unsigned char image[max_key_image_length];
    ASSERT_EQ(_dovik_readinfo(handle, readinfo_write_lock, readinfo_reload), 0);
    const std::uint32_t used = handle->share->space_used;

    // The index already holds this image, because SetUp inserted record 0. It is made of record
    // bytes 0, 1 and 6.
    _dovik_make_key(handle, 0, image, first, 0);
    EXPECT_NE(_dovik_ck_write(handle, 0, image), 0);
    EXPECT_EQ(_kel_thread_var()->error_number, error_key_image_taken);
    // Key 1 covers two bytes and random_byte draws key bytes from a to d, so an image of two z's
    // cannot be there already.
    const unsigned char fresh[] = {'z', 'z'};  // no record's image
    EXPECT_EQ(_dovik_ck_write(handle, 1, fresh), 0);
    EXPECT_EQ(_dovik_ck_write(handle, 1, fresh), 0);
    // Two accepted writes of a two-byte image add 2 x 2 = 4, so the refused write to key 0 must
    // have added nothing.
    EXPECT_EQ(handle->share->space_used, used + 4);
    EXPECT_EQ(_dovik_ck_delete(handle, 1, fresh), 0);
    EXPECT_EQ(_dovik_ck_delete(handle, 1, fresh), 0);
    // A delete takes out one copy, so after two writes and two deletes the third finds none left.
    EXPECT_NE(_dovik_ck_delete(handle, 1, fresh), 0);
    EXPECT_EQ(_kel_thread_var()->error_number, engine_error_image_missing);

    EXPECT_EQ(_dovik_writeinfo(handle, writeinfo_release), 0);
    memory_table_close(handle);
}

TEST_F(EngineBehaviour, ReadinfoExcludesOtherThreadsUntilWriteinfo) {
    table_handle* first = memory_table_open(table);
    table_handle* second = memory_table_open(table);
    ASSERT_EQ(_dovik_readinfo(first, readinfo_write_lock, readinfo_reload), 0);
    // Atomic because the other thread may store it while this one reads it.
    std::atomic<bool> second_locked{false};
    std::thread other([&] {
        if (_dovik_readinfo(second, readinfo_write_lock, readinfo_reload) == 0) {
            second_locked = true;
            _dovik_writeinfo(second, writeinfo_release);
        }
    });
    // Gives the other thread time to reach its readinfo. The check below holds at any thread speed
    // as long as first keeps the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(second_locked);
    EXPECT_EQ(_dovik_writeinfo(first, writeinfo_release), 0);
    // The release above has to come before the join, since the thread ends only after its own
    // readinfo has returned.
    other.join();
    EXPECT_TRUE(second_locked);
    EXPECT_NE(_dovik_writeinfo(first, writeinfo_release), 0);  // it holds nothing any more
    memory_table_close(first);
    memory_table_close(second);
}

TEST_F(EngineBehaviour, InjectedFaultFailsTheNthCallOnlyAndInTheCallingThreadsCell) {
    table_handle* handle = memory_table_open(table);
    // A known value in this thread's cell, so that the check after the join can show the other
    // thread's failure did not reach it.
    _kel_thread_var()->error_number = 0;
    // The count runs across threads: the readinfo just below is call 1 and passes, the thread's is
    // call 2 and fails with 77, the one after the join is call 3 and passes.
    memory_table_fail_call(table, engine_operation::readinfo, 2, 77);
    ASSERT_EQ(_dovik_readinfo(handle, readinfo_write_lock, readinfo_reload), 0);
    ASSERT_EQ(_dovik_writeinfo(handle, writeinfo_release), 0);
    std::thread([&] {
        EXPECT_NE(_dovik_readinfo(handle, readinfo_write_lock, readinfo_reload), 0);
        EXPECT_EQ(_kel_thread_var()->error_number, 77);
    }).join();
    EXPECT_EQ(_kel_thread_var()->error_number, 0);
    ASSERT_EQ(_dovik_readinfo(handle, readinfo_write_lock, readinfo_reload), 0);
    ASSERT_EQ(_dovik_writeinfo(handle, writeinfo_release), 0);
    EXPECT_EQ(memory_table_clear_faults(table), 0u);
    memory_table_close(handle);
}

TEST_F(EngineBehaviour, StaleOldRecordIsRefusedAndChangesNothing) {
    table_handle* reader = memory_table_open(table);
    table_handle* writer = memory_table_open(table);
    unsigned char seen[record_length];
    unsigned char current[record_length];
    // Both handles read record 3 before either updates it, so the writer's update makes the
    // reader's copy stale.
    ASSERT_EQ(memory_table_read(reader, 3, seen), 0);
    ASSERT_EQ(memory_table_read(writer, 3, current), 0);
    std::string changed = initial_records[3];
    changed[11] = changed[11] == 'z' ? 'y' : 'z';  // no key byte
    ASSERT_EQ(dovik_update(writer, current, bytes(changed)), 0);

    std::string other = changed;
    other[10] = other[10] == 'z' ? 'y' : 'z';
    EXPECT_EQ(dovik_update(reader, seen, bytes(other)), -1);
    EXPECT_EQ(_kel_thread_var()->error_number, engine_error_stale_record);
    EXPECT_EQ(memory_table_snapshot(table).records[3], changed);
    memory_table_close(reader);
    memory_table_close(writer);
}

TEST_F(EngineBehaviour, LogHoldsOneRecordPerUpdateWithItsOutcome) {
    table_handle* handle = memory_table_open(table);
    unsigned char old_record[record_length];
    ASSERT_EQ(memory_table_read(handle, 5, old_record), 0);
    const std::string taken = initial_records[6];  // its unique image is another record's
    EXPECT_EQ(dovik_update(handle, old_record, bytes(taken)), -1);
    std::string changed = initial_records[5];
    changed[11] = changed[11] == 'z' ? 'y' : 'z';
    // The refused update left record 5 as it was, so old_record is still current and serves a
    // second time.
    EXPECT_EQ(dovik_update(handle, old_record, bytes(changed)), 0);

    const std::vector<logged_update> log = read_log(dovik_log_file);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header.operation, log_update_operation);
    EXPECT_EQ(log[0].header.position, 5u);
    EXPECT_EQ(log[0].header.outcome, error_key_image_taken);
    // A refused update is logged too, with the record it tried to store.
    EXPECT_EQ(log[0].record, taken);
    EXPECT_EQ(log[1].header.outcome, 0);
    EXPECT_EQ(log[1].record, changed);
    EXPECT_TRUE(indexes_match_records(memory_table_snapshot(table)));
    memory_table_close(handle);
}

}  // namespace
}  // namespace isam_test

// Call order of dovik_update against the recording engine: every engine call with its
// arguments, the result, the error cell, the state word and failed_key, one table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording_engine.h"
#include "update.h"

namespace {

using lines = std::vector<std::string>;

// Two overloads, so that seq can mix single lines and whole lists in one call.
void append(lines& out, const std::string& line) {
    out.push_back(line);
}
void append(lines& out, const lines& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Joins its arguments from left to right into one list; the comma fold keeps their order, which is
// the order of calls a case expects.
template <class... Parts>
lines seq(const Parts&... parts) {
    lines out;
    (append(out, parts), ...);
    return out;
}

// The record position at the start of each case. It differs from the moved position 9, so a line
// shows which of the two the update used.
constexpr std::uint32_t taken_position = 7;
// No scripted fault leaves this number, so finding it at the end means that nothing stored into
// the cell.
constexpr int untouched_cell = 4242;
// Lies beyond the key numbers of the scripted images, so it cannot be mistaken for a key that
// failed.
constexpr std::uint32_t untouched_failed_key = 55;
// A current record with two bits an update that changes keys must clear.
constexpr std::uint32_t state_before = current_record_bit | 0x100 | 0x008;

// The arguments are spelled out as numbers, so a changed value of the engine's constants shows up
// here as a differing line.
const std::string readinfo = "readinfo(2,1)";
const std::string check = "check(old)";
const std::string thread_var = "thread_var";
const std::string writeinfo = "writeinfo(1)";

std::string position_text(std::uint32_t position) {
    return "@" + std::to_string(position);
}

// Both images of key k, the new one first, into the key work area and the local buffer.
lines build(int key, std::uint32_t position = taken_position) {
    // With key 1 and position 7 this gives "make_key(1,area,new,@7)" and
    // "make_key(1,local,old,@7)". An unchanged key expects just these two lines, since the images
    // must be built before they can be compared.
    const std::string k = std::to_string(key);
    return {"make_key(" + k + ",area,new," + position_text(position) + ")",
            "make_key(" + k + ",local,old," + position_text(position) + ")"};
}

// The buffer tells the direction: the forward pass deletes the old image from "local", the
// rollback deletes the new one from "area".
std::string delete_line(int key, const std::string& buffer, const std::string& image) {
    return "delete(" + std::to_string(key) + "," + buffer + "=" + image + ")";
}
// The reverse of the delete: the forward pass writes from "area", the rollback puts the old image
// back from "local".
std::string write_line(int key, const std::string& buffer, const std::string& image) {
    return "write(" + std::to_string(key) + "," + buffer + "=" + image + ")";
}

// A changed key in the forward pass: old image out, new image in.
lines change(int key, const std::string& old_image, const std::string& new_image,
             std::uint32_t position = taken_position) {
    // For change(0, "a0", "a1") the four lines are make_key(0,area,new,@7),
    // make_key(0,local,old,@7), delete(0,local=a0) and write(0,area=a1). The delete comes first,
    // so a failed write leaves the key with neither image.
    return seq(build(key, position), delete_line(key, "local", old_image),
               write_line(key, "area", new_image));
}

// A changed key undone by the rollback: new image out, old image back.
lines undo(int key, const std::string& old_image, const std::string& new_image,
           std::uint32_t position = taken_position) {
    // Both images are built again, because the two buffers are shared by all keys and hold those
    // of the key handled last. For undo(0, "a0", "a1") the builds are followed by
    // delete(0,area=a1) and write(0,local=a0).
    return seq(build(key, position), delete_line(key, "area", new_image),
               write_line(key, "local", old_image));
}

// The log names the new record on failure as well as on success; the outcome number tells the two
// apart.
std::string log_line(int outcome, std::uint32_t position = taken_position) {
    return "log(2,new," + position_text(position) + "," + std::to_string(outcome) + ")";
}

// The position is fixed at 7 even for cases that move it, because the move happens inside this
// very call.
const std::string rewrite = "rewrite(@7,new)";
// Has no thread_var line: a successful update must not touch the error cell. The list is built
// from the strings above it, and globals of one source file are initialised in the order they are
// defined, so it has to stay below them.
const lines success_end = seq(rewrite, log_line(0), writeinfo);

// The failure exit: log with the failure's number, writeinfo, then the final store.
lines failure_end(int logged) {
    // The number logged may differ from the one the caller finds: error 120 is logged as 120 while
    // the cell ends with 126. The closing thread_var comes after log and writeinfo, so whatever
    // these leave in the cell is overwritten.
    return seq(log_line(logged), writeinfo, thread_var);
}

// The letter tells the key and the digit the record, 0 for old and 1 for new, so a mixed-up image
// is easy to read in a failed comparison.
const std::vector<std::string> three_old = {"a0", "b0", "c0"};
const std::vector<std::string> three_new = {"a1", "b1", "c1"};
// Key 1 has the same image in both records, so forward pass and rollback must build it and then
// leave its index alone.
const std::vector<std::string> three_new_key_1_same = {"a1", "b0", "c1"};

// The defaults describe an update that succeeds, so a case names just what it changes. The
// initialisers in the table must follow the order of these fields, as designated initialisers
// require in C++.
struct call_case {
    const char* name = "";
    // A fault's number counts calls over the whole case. With three changed keys and a third write
    // that fails, deletes 1 to 3 belong to the forward pass; the rollback only writes key 2 back,
    // so delete 4 is the one for key 1.
    recording_script script{};
    // The refusal cases pass 0x108, which is state_before less the current-record bit, and expect
    // it back unchanged.
    std::uint32_t state_bits = state_before;
    // One case sets 0x1 beside no_update_bit, so the update has to test the bit by itself and not
    // compare the whole word.
    std::uint32_t option_bits = 0;
    // The default names no key of the scripted images. The cases also try 3 with three keys, the
    // first number past the last key.
    std::uint32_t watched_key = 99;
    // The boundary is tried from both sides: with limit 1096, unit 3 and two keys the reserve is
    // 16 x 3 x 2 = 96, so 1000 used is refused and 999 goes on.
    std::uint32_t space_used = 0;
    // With limit 100, unit 1000 and two keys the reserve is 32000. Subtracting it in unsigned
    // 32-bit arithmetic would wrap to 4294935396 and let 5000 used pass, while the case expects a
    // refusal. Without keys the reserve is 0 at any unit, so 49 used of 50 goes on and 50 does
    // not.
    std::uint32_t space_limit = 1000000;
    // A unit of 0x80000000 with two keys makes a reserve of 2^36, whose low 32 bits are all zero;
    // cut to 32 bits it would look like no reserve at all.
    std::uint32_t space_unit = 1;
    // The share's key_count when it is not the number of the script's images; keys beyond
    // them build equal images.
    std::optional<std::uint32_t> key_count{};
    // Any number that is not negative will do to turn the log on, since the recording engine notes
    // the call and writes to no file. The cases with the log off use -1.
    int log_file = 0;
    // Expected.
    lines calls{};
    int result = 0;
    // What the cell holds when the update has returned. A scripted 120 is expected as 126 whether
    // it came from the check, a key write or the record write; the other scripted numbers are
    // expected as they are.
    int error = untouched_cell;
    // The default also fits failures in the key stage or at the record write: a rollback restores
    // the images but not the state word. Cases that end before the key stage expect the word they
    // started with.
    std::uint32_t state = updated_state;
    // Changes only when a key's delete or write fails with 121 or 135, and then holds that key's
    // number. After other errors, or when the record write fails, the value from before the update
    // stays.
    std::uint32_t failed_key = untouched_failed_key;
};

// How much a rollback undoes depends on the call that failed. When the write of key 2 fails, its
// old image is already out and its new one not in, so key 2 needs just its old image written back,
// and keys 1 and 0 are undone in full. When the delete of key 1 fails, that key is still intact
// and the rollback starts at key 0. When the record write fails, each changed key has its new
// image in, so all are undone in full, from the highest down.
const call_case call_cases[] = {
    // Refusals and failures before the key stage change nothing.
    {.name = "refused_without_current_record",
     .script = {.old_images = three_old, .new_images = three_new},
     .state_bits = 0x108,
     .calls = {thread_var},
     .result = -1,
     .error = error_no_current_record,
     .state = 0x108},
    {.name = "missing_current_record_tested_before_no_update_bit",
     .script = {.old_images = three_old, .new_images = three_new},
     .state_bits = 0x108,
     .option_bits = no_update_bit,
     .calls = {thread_var},
     .result = -1,
     .error = error_no_current_record,
     .state = 0x108},
    {.name = "refused_when_table_takes_no_updates",
     .script = {.old_images = three_old, .new_images = three_new},
     .option_bits = no_update_bit | 0x1,
     .calls = {thread_var},
     .result = -1,
     .error = error_updates_refused,
     .state = state_before},
    {.name = "failed_readinfo_leaves_its_error_and_ends_at_once",
     .script = {.old_images = three_old, .new_images = three_new, .faults = {{"readinfo", 1, 77}}},
     .calls = {readinfo},
     .result = -1,
     .error = 77,
     .state = state_before},
    {.name = "failed_check_120_is_logged_as_120_and_reported_as_126",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"check", 1, error_no_current_record}},
                .log_and_writeinfo_clobber_cell = true},
     .calls = seq(readinfo, check, thread_var, failure_end(error_no_current_record)),
     .result = -1,
     .error = error_record_gone,
     .state = state_before},
    {.name = "failed_check_leaving_zero_still_fails",
     .script = {.old_images = three_old, .new_images = three_new, .faults = {{"check", 1, 0}}},
     .calls = seq(readinfo, check, thread_var, failure_end(0)),
     .result = -1,
     .error = 0,
     .state = state_before},

    // Space check: space_used must be below space_limit - 16 * space_unit * key_count.
    {.name = "space_used_at_limit_less_reserve_is_refused",
     .script = {.old_images = {"a0", "b0"}, .new_images = {"a1", "b1"}},
     .space_used = 1000,
     .space_limit = 1096,
     .space_unit = 3,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},
    {.name = "space_used_one_below_limit_less_reserve_goes_on",
     .script = {.old_images = {"a0", "b0"}, .new_images = {"a0", "b0"}},
     .space_used = 999,
     .space_limit = 1096,
     .space_unit = 3,
     .calls = seq(readinfo, check, build(0), build(1), success_end)},
    {.name = "table_without_keys_at_space_limit_is_refused",
     .script = {},
     .space_used = 50,
     .space_limit = 50,
     .space_unit = 1000,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},
    {.name = "table_without_keys_builds_no_image_and_writes_the_record",
     .script = {},
     .space_used = 49,
     .space_limit = 50,
     .space_unit = 1000,
     .calls = seq(readinfo, check, success_end)},
    {.name = "reserve_beyond_space_limit_is_refused_not_wrapped",
     .script = {.old_images = {"a0", "b0"}, .new_images = {"a0", "b0"}},
     .space_used = 5000,
     .space_limit = 100,
     .space_unit = 1000,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},
    {.name = "reserve_overflowing_32_bits_is_refused",
     .script = {.old_images = {"a0", "b0"}, .new_images = {"a0", "b0"}},
     .space_used = 0,
     .space_limit = 100,
     .space_unit = 0x80000000u,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},
    // 16 x 2^30 x 2^30 is 2^64: a reserve that wraps even in 64 bits reads as none, and the
    // update would walk 2^30 keys with no room.
    {.name = "reserve_overflowing_64_bits_is_refused",
     .script = {},
     .space_used = 0,
     .space_limit = 100,
     .space_unit = 1u << 30,
     .key_count = 1u << 30,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},
    {.name = "largest_reserve_is_refused",
     .script = {},
     .space_used = 0,
     .space_limit = 0xffffffffu,
     .space_unit = 0xffffffffu,
     .key_count = 0xffffffffu,
     .calls = seq(readinfo, check, failure_end(error_no_space)),
     .result = -1,
     .error = error_no_space,
     .state = state_before},

    // Which keys count as changed.
    {.name = "unchanged_keys_are_built_twice_and_not_touched",
     .script = {.old_images = three_old, .new_images = three_old},
     .watched_key = 1,
     .calls = seq(readinfo, check, build(0), build(1), build(2), success_end)},
    {.name = "equal_length_images_differing_in_one_byte_are_changed",
     .script = {.old_images = {"abc"}, .new_images = {"abd"}},
     .calls = seq(readinfo, check, change(0, "abc", "abd"), success_end)},
    {.name = "shorter_new_image_that_is_a_prefix_is_changed",
     .script = {.old_images = {"abc"}, .new_images = {"ab"}},
     .calls = seq(readinfo, check, change(0, "abc", "ab"), success_end)},
    {.name = "longer_new_image_whose_prefix_is_the_old_one_is_changed",
     .script = {.old_images = {"ab"}, .new_images = {"abc"}},
     .calls = seq(readinfo, check, change(0, "ab", "abc"), success_end)},
    {.name = "only_changed_keys_are_deleted_and_written",
     .script = {.old_images = three_old, .new_images = three_new_key_1_same},
     .calls =
         seq(readinfo, check, change(0, "a0", "a1"), build(1), change(2, "c0", "c1"), success_end)},

    // watched_key.
    {.name = "changed_watched_key_sets_its_bit",
     .script = {.old_images = three_old, .new_images = three_new},
     .watched_key = 1,
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), success_end),
     .state = updated_state | watched_key_changed_bit},
    {.name = "unchanged_watched_key_leaves_its_bit_clear",
     .script = {.old_images = three_old, .new_images = three_new_key_1_same},
     .watched_key = 1,
     .calls =
         seq(readinfo, check, change(0, "a0", "a1"), build(1), change(2, "c0", "c1"), success_end)},
    {.name = "watched_key_naming_no_key_leaves_its_bit_clear",
     .script = {.old_images = three_old, .new_images = three_new},
     .watched_key = 3,
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), success_end)},
    {.name = "watched_key_bit_stays_when_its_delete_fails",
     .script = {.old_images = three_old, .new_images = three_new, .faults = {{"delete", 2, 5}}},
     .watched_key = 1,
     .calls = seq(readinfo, check, change(0, "a0", "a1"), build(1), delete_line(1, "local", "b0"),
                  thread_var, failure_end(5)),
     .result = -1,
     .error = 5,
     .state = updated_state | watched_key_changed_bit},

    // A failed key write with 121 or 135 starts the rollback from that key down.
    {.name = "key_write_121_rolls_back_three_keys",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"write", 3, error_key_image_taken}},
                .log_and_writeinfo_clobber_cell = true},
     .watched_key = 0,
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), thread_var, build(2), write_line(2, "local", "c0"),
                  undo(1, "b0", "b1"), undo(0, "a0", "a1"), failure_end(error_key_image_taken)),
     .result = -1,
     .error = error_key_image_taken,
     .state = updated_state | watched_key_changed_bit,
     .failed_key = 2},
    {.name = "key_write_135_rollback_skips_unchanged_key",
     .script = {.old_images = three_old,
                .new_images = three_new_key_1_same,
                .faults = {{"write", 2, error_key_no_room}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), build(1), change(2, "c0", "c1"),
                  thread_var, build(2), write_line(2, "local", "c0"), build(1), undo(0, "a0", "a1"),
                  failure_end(error_key_no_room)),
     .result = -1,
     .error = error_key_no_room,
     .failed_key = 2},
    {.name = "failed_rollback_delete_stops_rollback_and_keeps_first_error",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"write", 3, error_key_image_taken}, {"delete", 4, 5}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), thread_var, build(2), write_line(2, "local", "c0"),
                  build(1), delete_line(1, "area", "b1"), failure_end(error_key_image_taken)),
     .result = -1,
     .error = error_key_image_taken,
     .failed_key = 2},
    {.name = "failed_rollback_write_of_failing_key_stops_rollback_at_once",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"write", 3, error_key_no_room}, {"write", 4, 121}}},
     .calls =
         seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"), change(2, "c0", "c1"),
             thread_var, build(2), write_line(2, "local", "c0"), failure_end(error_key_no_room)),
     .result = -1,
     .error = error_key_no_room,
     .failed_key = 2},
    {.name = "key_write_other_error_rolls_nothing_back",
     .script = {.old_images = three_old, .new_images = three_new, .faults = {{"write", 3, 5}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), thread_var, failure_end(5)),
     .result = -1,
     .error = 5},
    {.name = "key_write_120_rolls_nothing_back_and_reports_126",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"write", 2, error_no_current_record}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"), thread_var,
                  failure_end(error_no_current_record)),
     .result = -1,
     .error = error_record_gone},

    // A failed key delete with 121 or 135: key k keeps its old image, the keys below it
    // are rolled back, failed_key is k.
    {.name = "key_delete_121_rolls_back_keys_below",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"delete", 2, error_key_image_taken}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), build(1), delete_line(1, "local", "b0"),
                  thread_var, undo(0, "a0", "a1"), failure_end(error_key_image_taken)),
     .result = -1,
     .error = error_key_image_taken,
     .failed_key = 1},
    {.name = "key_delete_135_at_key_0_has_nothing_to_roll_back",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"delete", 1, error_key_no_room}}},
     .calls = seq(readinfo, check, build(0), delete_line(0, "local", "a0"), thread_var,
                  failure_end(error_key_no_room)),
     .result = -1,
     .error = error_key_no_room,
     .failed_key = 0},
    {.name = "key_delete_other_error_rolls_nothing_back",
     .script = {.old_images = three_old, .new_images = three_new, .faults = {{"delete", 3, 5}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"), build(2),
                  delete_line(2, "local", "c0"), thread_var, failure_end(5)),
     .result = -1,
     .error = 5},

    // A failed record write with 121 or 135: every changed key rolled back from the highest,
    // failed_key untouched.
    {.name = "record_write_135_rolls_back_every_changed_key",
     .script = {.old_images = three_old,
                .new_images = three_new_key_1_same,
                .faults = {{"rewrite", 1, error_key_no_room}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), build(1), change(2, "c0", "c1"), rewrite,
                  thread_var, undo(2, "c0", "c1"), build(1), undo(0, "a0", "a1"),
                  failure_end(error_key_no_room)),
     .result = -1,
     .error = error_key_no_room},
    {.name = "record_write_121_without_keys_rolls_nothing_back",
     .script = {.faults = {{"rewrite", 1, error_key_image_taken}}},
     .calls = seq(readinfo, check, rewrite, thread_var, failure_end(error_key_image_taken)),
     .result = -1,
     .error = error_key_image_taken},
    {.name = "record_write_120_rolls_nothing_back_and_reports_126",
     .script = {.old_images = three_old,
                .new_images = three_new,
                .faults = {{"rewrite", 1, error_no_current_record}}},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), change(1, "b0", "b1"),
                  change(2, "c0", "c1"), rewrite, thread_var, failure_end(error_no_current_record)),
     .result = -1,
     .error = error_record_gone},

    // The log.
    {.name = "log_off_writes_no_log_record_on_success",
     .script = {.old_images = {"a0"}, .new_images = {"a1"}},
     .log_file = -1,
     .calls = seq(readinfo, check, change(0, "a0", "a1"), rewrite, writeinfo)},
    {.name = "log_off_writes_no_log_record_on_failure",
     .script = {.old_images = {"a0"}, .new_images = {"a1"}, .faults = {{"check", 1, 5}}},
     .log_file = -1,
     .calls = seq(readinfo, check, thread_var, writeinfo, thread_var),
     .result = -1,
     .error = 5,
     .state = state_before},

    // rewrite_record moves record_position: images and the record write use the position
    // taken at the start, the log the moved one.
    {.name = "moved_position_is_logged_after_success",
     .script = {.old_images = {"a0"}, .new_images = {"a1"}, .moved_position = 9},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), rewrite, log_line(0, 9), writeinfo)},
    {.name = "moved_position_leaves_rollback_images_at_taken_position",
     .script = {.old_images = {"a0"},
                .new_images = {"a1"},
                .faults = {{"rewrite", 1, error_key_image_taken}},
                .moved_position = 9},
     .calls = seq(readinfo, check, change(0, "a0", "a1"), rewrite, thread_var, undo(0, "a0", "a1"),
                  log_line(error_key_image_taken, 9), writeinfo, thread_var),
     .result = -1,
     .error = error_key_image_taken},
};

// Holds nothing itself; the test body builds share and handle afresh from its case, so no case
// sees what another left in them.
class UpdateCalls : public ::testing::TestWithParam<call_case> {};

TEST_P(UpdateCalls, MakesExactlyTheseCalls) {
    const call_case& c = GetParam();
    // Room for two images, with new_key_offset at the second. An update that ignored the offset
    // and built at the start of the area would show up as "local" in the lines.
    unsigned char key_area[2 * max_key_image_length] = {};
    table_share share{};
    share.space_used = c.space_used;
    // Normally the number of old images, so a script needs as many new images as old ones. The
    // overflow cases set a count directly, as no list of images could be that long.
    share.key_count = c.key_count.value_or(static_cast<std::uint32_t>(c.script.old_images.size()));
    share.space_limit = c.space_limit;
    share.option_bits = c.option_bits;
    share.new_key_offset = max_key_image_length;
    share.space_unit = c.space_unit;
    table_handle handle{};
    handle.share = &share;
    handle.state_bits = c.state_bits;
    handle.record_position = taken_position;
    handle.key_area = key_area;
    handle.watched_key = c.watched_key;
    handle.failed_key = untouched_failed_key;
    // The recording engine tells the records apart by address and takes their images from the
    // script, so these bytes are just labels.
    const unsigned char old_record[4] = {'o', 'l', 'd'};
    const unsigned char new_record[4] = {'n', 'e', 'w'};
    // Set for each case because it is a global and would otherwise keep the value of the case
    // before.
    dovik_log_file = c.log_file;
    // Comes after handle.share is set, because it stores the check and rewrite functions through
    // that pointer.
    recording_start(&handle, old_record, new_record, c.script);
    // Has to follow recording_start, which carries over the cell of the case before. Going through
    // this function instead of _kel_thread_var keeps a thread_var line out of the record.
    recording_error_cell() = untouched_cell;

    int result = 0;
    try {
        result = dovik_update(&handle, old_record, new_record);
    } catch (const recording_overrun&) {
        // Leaves the test here, so the comparison below does not print a hundred thousand lines.
        // The first three calls exist, because the exception is thrown only once the list is full.
        FAIL() << "the update went on past " << recording_call_limit << " engine calls; first "
               << recording_calls()[0] << ", " << recording_calls()[1] << ", "
               << recording_calls()[2] << ", ...";
    }

    // Compares whole lists, so a call that is missing, added, out of order or given another
    // argument fails the case.
    EXPECT_EQ(recording_calls(), c.calls);
    EXPECT_EQ(result, c.result);
    // Read without a recorded call, after the update has returned, so this is the number a caller
    // would find.
    EXPECT_EQ(recording_error_cell(), c.error);
    EXPECT_EQ(handle.state_bits, c.state);
    EXPECT_EQ(handle.failed_key, c.failed_key);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateCalls, ::testing::ValuesIn(call_cases),
                         [](const ::testing::TestParamInfo<call_case>& param) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and consist of letters, digits and underscores;
                             // GoogleTest rejects duplicate, empty or otherwise spelled names.
                             return std::string(param.param.name);
                         });

}  // namespace

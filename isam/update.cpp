// dovik_update: replaces the current record of an open table and keeps its keys in step.
//
// All work after the two refusals lies between one _dovik_readinfo and one _dovik_writeinfo;
// the exclusion they give is the engine's. Keys change before the record: the record is
// written only once every changed key holds its new image. When a key step or the record
// write fails with error_key_image_taken or error_key_no_room, the key changes made so far
// are undone, so the keys again match the record, which was not rewritten; after any other
// failure the keys changed so far keep their new images.

#include "update.h"

#include <cstring>

namespace {

// What stays fixed through one update.
struct update_call {
    table_handle* handle;
    const unsigned char* old_record;
    const unsigned char* new_record;
    std::uint32_t position;    // record_position as it was before _dovik_readinfo
    unsigned char* new_image;  // in the handle's key work area
    unsigned char* old_image;  // the update's local buffer
};

// Reads the calling thread's error number; called right after the failed engine step.
int thread_error() {
    return _kel_thread_var()->error_number;
}

bool starts_rollback(int error) {
    return error == error_key_image_taken || error == error_key_no_room;
}

// Builds both images of `key` afresh, the new one first, and tells whether they differ.
// Costs two image builds and at most one comparison.
bool key_changed(const update_call& u, std::uint32_t key) {
    const std::uint32_t new_length =
        _dovik_make_key(u.handle, key, u.new_image, u.new_record, u.position);
    const std::uint32_t old_length =
        _dovik_make_key(u.handle, key, u.old_image, u.old_record, u.position);
    return old_length != new_length || std::memcmp(u.old_image, u.new_image, new_length) != 0;
}

// Undoes the key changes of keys `top` down to 0. When `top_half_done`, key `top` has its old
// image deleted and its new one not written, so only the old image goes back; every other
// changed key gets its new image deleted and its old one written. Stops at the first call
// that fails: the keys below keep their new images, and the update's error stays as it was.
void roll_back(const update_call& u, std::uint32_t top, bool top_half_done) {
    for (std::uint32_t key = top + 1; key-- > 0;) {
        if (!key_changed(u, key)) continue;
        if (!(key == top && top_half_done) && _dovik_ck_delete(u.handle, key, u.new_image) != 0)
            return;
        if (_dovik_ck_write(u.handle, key, u.old_image) != 0) return;
    }
}

// The key stage and the record write. Returns true on success; on failure stores the failed
// step's error number in `error` (even a 0 left by the engine) after any rollback. Leaves the
// handle's state word at updated_state, with watched_key_changed_bit when the watched key is
// among the changed keys, whether it succeeds or not.
bool change_keys_and_record(const update_call& u, std::uint32_t key_count, int& error) {
    table_handle* handle = u.handle;
    std::uint32_t state = updated_state;
    for (std::uint32_t key = 0; key < key_count; ++key) {
        if (!key_changed(u, key)) continue;
        // Set before the delete, so that it stays when the delete fails.
        if (key == handle->watched_key) state |= watched_key_changed_bit;
        if (_dovik_ck_delete(handle, key, u.old_image) != 0) {
            error = thread_error();
            // Key `key` still holds its old image: undo the keys below it.
            if (starts_rollback(error)) {
                handle->failed_key = key;
                if (key > 0) roll_back(u, key - 1, false);
            }
            handle->state_bits = state;
            return false;
        }
        if (_dovik_ck_write(handle, key, u.new_image) != 0) {
            error = thread_error();
            if (starts_rollback(error)) {
                handle->failed_key = key;
                roll_back(u, key, true);
            }
            handle->state_bits = state;
            return false;
        }
    }
    const bool written = handle->share->rewrite_record(handle, u.position, u.new_record) == 0;
    if (!written) {
        error = thread_error();
        // Every changed key holds its new image; no key failed, so failed_key stays.
        if (starts_rollback(error) && key_count > 0) roll_back(u, key_count - 1, false);
    }
    handle->state_bits = state;
    return written;
}

// Whether space_used stays below space_limit less the reserve of key_reserve_units *
// space_unit for every key; checked once, before anything changes. The reserve can reach
// 2^68, so it is never multiplied out beyond space_limit: a reserve above space_limit
// means no room, never a wrapped product or a wrapped limit.
bool has_room_for_keys(const table_share& share) {
    const std::uint64_t per_key = std::uint64_t{key_reserve_units} * share.space_unit;  // < 2^36
    const std::uint64_t key_count = share.key_count;
    if (key_count != 0 && per_key > share.space_limit / key_count) return false;
    const std::uint64_t reserve = per_key * key_count;  // at most space_limit
    return reserve < share.space_limit && share.space_used < share.space_limit - reserve;
}

}  // namespace

extern "C" int dovik_update(table_handle* handle, const unsigned char* old_record,
                            const unsigned char* new_record) {
    if ((handle->state_bits & current_record_bit) == 0) {
        _kel_thread_var()->error_number = error_no_current_record;
        return -1;
    }
    table_share* share = handle->share;
    if ((share->option_bits & no_update_bit) != 0) {
        _kel_thread_var()->error_number = error_updates_refused;
        return -1;
    }
    // Taken before the lock: the position of every image and of the record write.
    const std::uint32_t position = handle->record_position;
    if (_dovik_readinfo(handle, readinfo_write_lock, readinfo_reload) != 0) return -1;

    unsigned char old_image[max_key_image_length];
    const update_call u{
        .handle = handle,
        .old_record = old_record,
        .new_record = new_record,
        .position = position,
        .new_image = handle->key_area + share->new_key_offset,
        .old_image = old_image,
    };
    bool failed = true;
    int error = 0;
    if (share->check_old_record(handle, old_record) != 0) {
        error = thread_error();
    } else {
        const std::uint32_t key_count = share->key_count;
        if (has_room_for_keys(*share)) {
            failed = !change_keys_and_record(u, key_count, error);
        } else {
            error = error_no_space;
        }
    }
    // The log carries the failure's own number; the caller sees error_record_gone for a step
    // that found no current record, stored last, over whatever the log and writeinfo left.
    if (dovik_log_file >= 0)
        _dovik_log_record(log_update_operation, handle, new_record, handle->record_position, error);
    _dovik_writeinfo(handle, writeinfo_release);
    if (!failed) return 0;
    _kel_thread_var()->error_number = error == error_no_current_record ? error_record_gone : error;
    return -1;
}

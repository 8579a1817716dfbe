// What the record update and the ISAM engine under it share: the table handle and share,
// the state bits and error numbers the update tests or stores, and the engine operations
// the update calls. The update reaches the engine through these declarations alone, so it
// links against any engine that defines them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

struct table_share;

// One per opening of a table. A handle serves one thread at a time.
struct table_handle {
    table_share* share;             // the table's share
    std::uint32_t state_bits;       // state word of the handle (bits below)
    std::uint32_t record_position;  // position of the current record, the one an update replaces
    unsigned char* key_area;        // key work area; new images go at key_area + new_key_offset
    std::uint32_t watched_key;      // changing this key sets watched_key_changed_bit
    std::uint32_t failed_key;       // number of the key whose failure started a rollback
    void* engine;                   // the engine's own state for this opening
};

// One per table, shared by every handle open on it.
struct table_share {
    std::uint32_t space_used;      // space in use; must stay below space_limit less the reserve
    std::uint32_t key_count;       // keys are numbered 0 to key_count - 1
    std::uint32_t space_limit;     // limit for space_used
    std::uint32_t option_bits;     // table options (no_update_bit)
    std::uint32_t new_key_offset;  // where in a key work area the new image is built
    std::uint32_t space_unit;      // the reserve for one key is key_reserve_units * space_unit
    // Writes `record` in place of the record at `position`; 0, or nonzero with the error
    // number in the calling thread's error cell.
    int (*rewrite_record)(table_handle* handle, std::uint32_t position,
                          const unsigned char* record);
    // 0 when `old_record` may be replaced by an update, else nonzero with the error number in
    // the calling thread's error cell.
    int (*check_old_record)(table_handle* handle, const unsigned char* old_record);
    void* engine;  // the engine's own state for the table
};

// The calling thread's variables. The engine may keep more behind the error number.
struct thread_vars {
    std::int32_t error_number;  // system and engine error numbers alike
};

// Returns the calling thread's variables; never fails.
thread_vars* _kel_thread_var(void);

// Begins work on the table: with readinfo_write_lock and readinfo_reload, takes the table's
// write lock and brings the share up to date. 0, or nonzero with the error number set; on
// failure nothing is held.
int _dovik_readinfo(table_handle* handle, int lock_kind, int reload);

// Ends the work begun by _dovik_readinfo; with writeinfo_release, publishes the share's state
// and releases the lock. Called once for every successful _dovik_readinfo.
int _dovik_writeinfo(table_handle* handle, int mode);

// Builds the image of key `key` of `record` (at `position`) into `image` and returns its
// length, at most max_key_image_length. Never fails; equal arguments give equal images.
std::uint32_t _dovik_make_key(table_handle* handle, std::uint32_t key, unsigned char* image,
                              const unsigned char* record, std::uint32_t position);

// Removes `image` from key `key`. 0, or nonzero with the error number set.
int _dovik_ck_delete(table_handle* handle, std::uint32_t key, const unsigned char* image);

// Adds `image` to key `key`. 0, or nonzero with the error number set.
int _dovik_ck_write(table_handle* handle, std::uint32_t key, const unsigned char* image);

// Writes one log record: what `operation` did with `record` at `position` and its outcome
// (0, or the error number of the failure). Writes to dovik_log_file.
int _dovik_log_record(int operation, table_handle* handle, const unsigned char* record,
                      std::uint32_t position, int outcome);

// The log descriptor; negative while the log is off.
extern int dovik_log_file;

}  // extern "C"

// Bits of table_handle::state_bits.
inline constexpr std::uint32_t current_record_bit = 0x002;       // the handle has a current record
inline constexpr std::uint32_t watched_key_changed_bit = 0x004;  // an update changed watched_key
// The state word an update leaves once it has begun changing keys, without the watched bit.
// Besides current_record_bit it holds 0x001, 0x080 and 0x400, which the engine's other
// operations interpret.
inline constexpr std::uint32_t updated_state = 0x483;
static_assert((updated_state & current_record_bit) != 0);
static_assert((updated_state & watched_key_changed_bit) == 0);

// Bit of table_share::option_bits: the table refuses updates.
inline constexpr std::uint32_t no_update_bit = 0x8000;

// Error numbers the update stores or tests.
inline constexpr int error_updates_refused = 13;     // the table refuses updates
inline constexpr int error_no_current_record = 120;  // the handle has no current record
inline constexpr int error_key_image_taken = 121;    // a unique key holds the image already
inline constexpr int error_record_gone = 126;        // an engine step found no current record
inline constexpr int error_key_no_room = 135;        // a key has no room for another image
inline constexpr int error_no_space = 136;           // the table lacks the reserve for its keys
static_assert(error_updates_refused == EACCES, "the system's permission-denied number");

// Fixed arguments of the engine calls an update makes.
inline constexpr int readinfo_write_lock = 2;
inline constexpr int readinfo_reload = 1;
inline constexpr int writeinfo_release = 1;
inline constexpr int log_update_operation = 2;  // operation code of a record update

// An update needs key_reserve_units * space_unit of free space for every key of the table.
inline constexpr std::uint32_t key_reserve_units = 16;

// The longest key image the engine builds. Sizes the update's local image buffer and the room
// a key work area has from new_key_offset on.
inline constexpr std::size_t max_key_image_length = 256;

static_assert(offsetof(table_handle, share) == 0);
static_assert(offsetof(table_handle, state_bits) < offsetof(table_handle, record_position));
static_assert(offsetof(table_handle, record_position) < offsetof(table_handle, key_area));
static_assert(offsetof(table_handle, key_area) < offsetof(table_handle, watched_key));
static_assert(offsetof(table_handle, watched_key) < offsetof(table_handle, failed_key));
static_assert(offsetof(table_handle, failed_key) < offsetof(table_handle, engine));
static_assert(offsetof(table_share, space_used) == 0);
static_assert(offsetof(table_share, key_count) < offsetof(table_share, space_limit));
static_assert(offsetof(table_share, space_limit) < offsetof(table_share, option_bits));
static_assert(offsetof(table_share, option_bits) < offsetof(table_share, new_key_offset));
static_assert(offsetof(table_share, new_key_offset) < offsetof(table_share, space_unit));
static_assert(offsetof(table_share, space_unit) < offsetof(table_share, rewrite_record));
static_assert(offsetof(table_share, rewrite_record) < offsetof(table_share, check_old_record));
static_assert(offsetof(table_share, check_old_record) < offsetof(table_share, engine));
static_assert(offsetof(thread_vars, error_number) == 0);

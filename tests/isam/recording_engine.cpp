// The recording engine: every engine operation of dovik.h, writing one line per call.
#include "recording_engine.h"

#include <map>
#include <utility>

namespace {

// The state of one running case. The handle and the record pointers serve to recognise arguments
// by address; built_lengths is needed because deletes and writes are given a buffer but no length.
struct recording {
    table_handle* handle = nullptr;
    const unsigned char* old_record = nullptr;
    const unsigned char* new_record = nullptr;
    recording_script script;
    std::map<std::string, int> call_counts;
    std::map<const unsigned char*, std::uint32_t> built_lengths;  // buffer -> last image length
    std::vector<std::string> calls;
    thread_vars cell{};
};

// One global, because the engine's functions take no context argument through which a case could
// be passed. Nothing guards it, hence one thread.
recording current;

// The limit is tested before the line is added, so the list stops at 100000 lines and the call
// after that throws.
void note_call(std::string call) {
    if (current.calls.size() >= recording_call_limit) throw recording_overrun{};
    current.calls.push_back(std::move(call));
}

// The right handle adds nothing to a line; a wrong one adds text that no expected line contains,
// so the comparison fails.
std::string handle_note(table_handle* handle) {
    return handle == current.handle ? "" : "[wrong handle]";
}

// Compares addresses, not contents: a copy of the old record shows as "?".
std::string record_name(const unsigned char* record) {
    if (record == current.old_record) return "old";
    if (record == current.new_record) return "new";
    return "?";
}

std::string buffer_name(const unsigned char* buffer) {
    const unsigned char* area = current.handle->key_area + current.handle->share->new_key_offset;
    return buffer == area ? "area" : "local";
}

// The bytes are read at the time of the call, with the length of the last make_key into that
// buffer. After "ab" was built into the local buffer a delete shows "local=ab".
std::string image_text(const unsigned char* image) {
    auto built = current.built_lengths.find(image);
    if (built == current.built_lengths.end()) return buffer_name(image) + "=<unbuilt>";
    return buffer_name(image) + "=" +
           std::string(reinterpret_cast<const char*>(image), built->second);
}

// Counts the call; true, with the error number set, when the script makes it fail.
bool scripted_failure(const std::string& operation) {
    // Counted per operation over the whole case, rollback included: with three changed keys the
    // forward pass makes writes 1 to 3, and the rollback's first write is number 4.
    const int nth = ++current.call_counts[operation];
    for (const scripted_fault& fault : current.script.faults) {
        if (fault.operation == operation && fault.nth == nth) {
            // The cell is set on a scripted failure alone; a call that succeeds leaves it as it
            // was.
            current.cell.error_number = fault.error;
            return true;
        }
    }
    return false;
}

int record_check(table_handle* handle, const unsigned char* old_record) {
    note_call("check(" + record_name(old_record) + ")" + handle_note(handle));
    return scripted_failure("check") ? -1 : 0;
}

int record_rewrite(table_handle* handle, std::uint32_t position, const unsigned char* record) {
    note_call("rewrite(@" + std::to_string(position) + "," + record_name(record) +
                            ")" + handle_note(handle));
    // The position moves even when the script then fails the call, so a case can check which
    // position a rollback uses.
    if (current.script.moved_position) handle->record_position = *current.script.moved_position;
    return scripted_failure("rewrite") ? -1 : 0;
}

}  // namespace

void recording_start(table_handle* handle, const unsigned char* old_record,
                     const unsigned char* new_record, const recording_script& script) {
    // The cell's value is carried over the reset, so starting a case does not itself change it.
    const thread_vars cell = current.cell;
    current = recording{};
    current.cell = cell;
    current.handle = handle;
    current.old_record = old_record;
    current.new_record = new_record;
    current.script = script;
    // These two operations are reached through pointers in the share, not by name, so they must be
    // put in place for each new share.
    handle->share->check_old_record = record_check;
    handle->share->rewrite_record = record_rewrite;
}

const std::vector<std::string>& recording_calls() {
    return current.calls;
}

std::int32_t& recording_error_cell() {
    return current.cell.error_number;
}

int dovik_log_file = -1;

// Fetching the cell is a recorded call as well, which shows when the update reads or stores the
// error number.
extern "C" thread_vars* _kel_thread_var(void) {
    note_call("thread_var");
    return &current.cell;
}

extern "C" int _dovik_readinfo(table_handle* handle, int lock_kind, int reload) {
    note_call("readinfo(" + std::to_string(lock_kind) + "," + std::to_string(reload) +
                            ")" + handle_note(handle));
    return scripted_failure("readinfo") ? -1 : 0;
}

extern "C" int _dovik_writeinfo(table_handle* handle, int mode) {
    note_call("writeinfo(" + std::to_string(mode) + ")" + handle_note(handle));
    // Overwrites the error number as a later engine call might, so an update that stores its error
    // too early ends with 999.
    if (current.script.log_and_writeinfo_clobber_cell)
        current.cell.error_number = recording_clobber;
    return 0;
}

extern "C" std::uint32_t _dovik_make_key(table_handle* handle, std::uint32_t key,
                                         unsigned char* image, const unsigned char* record,
                                         std::uint32_t position) {
    note_call("make_key(" + std::to_string(key) + "," + buffer_name(image) + "," +
                            record_name(record) + ",@" + std::to_string(position) + ")" +
                            handle_note(handle));
    // A record that is not the old one gets the new images; its "?" in the line still gives it
    // away.
    const std::vector<std::string>& images =
        record == current.old_record ? current.script.old_images : current.script.new_images;
    // Past the script's images both records yield the same text, so such a key counts as
    // unchanged.
    const std::string text = key < images.size() ? images[key] : "<no such key>";
    // Copies no terminating zero, so the length noted below is what ends the image.
    text.copy(reinterpret_cast<char*>(image), text.size());
    current.built_lengths[image] = static_cast<std::uint32_t>(text.size());
    return static_cast<std::uint32_t>(text.size());
}

extern "C" int _dovik_ck_delete(table_handle* handle, std::uint32_t key,
                                const unsigned char* image) {
    // Noted before the script is asked, so a call that fails is in the list too.
    note_call("delete(" + std::to_string(key) + "," + image_text(image) + ")" +
                            handle_note(handle));
    return scripted_failure("delete") ? -1 : 0;
}

extern "C" int _dovik_ck_write(table_handle* handle, std::uint32_t key,
                               const unsigned char* image) {
    note_call("write(" + std::to_string(key) + "," + image_text(image) + ")" +
                            handle_note(handle));
    return scripted_failure("write") ? -1 : 0;
}

extern "C" int _dovik_log_record(int operation, table_handle* handle, const unsigned char* record,
                                 std::uint32_t position, int outcome) {
    note_call("log(" + std::to_string(operation) + "," + record_name(record) + ",@" +
                            std::to_string(position) + "," + std::to_string(outcome) + ")" +
                            handle_note(handle));
    if (current.script.log_and_writeinfo_clobber_cell)
        current.cell.error_number = recording_clobber;
    return 0;
}

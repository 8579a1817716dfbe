// A second engine under the record update, for call-order tests: it defines every engine
// operation of dovik.h, writes each call with its arguments as one line of text, and answers
// as the running case's script says. One case at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovik.h"

// The nth call (counted from 1) of `operation` fails, leaving `error` in the error cell.
// Operations: "readinfo", "check", "delete", "write", "rewrite".
struct scripted_fault {
    std::string operation;
    int nth;
    int error;
};

struct recording_script {
    std::vector<std::string> old_images{};  // image of key k of the old record, per k
    std::vector<std::string> new_images{};  // image of key k of the new record, per k
    std::vector<scripted_fault> faults{};
    std::optional<std::uint32_t> moved_position{};  // rewrite_record stores it in record_position
    bool log_and_writeinfo_clobber_cell = false;    // both leave recording_clobber in the cell
};

inline constexpr int recording_clobber = 999;

// Thrown by the engine's operation that would record more than recording_call_limit calls in
// one case: an update that goes on calling the engine far beyond its keys ends there.
struct recording_overrun {};
inline constexpr std::size_t recording_call_limit = 100000;

// Starts a case: `handle` (its share included), and the two records the update will be given,
// which the lines name "old" and "new". Forgets the calls of the case before.
void recording_start(table_handle* handle, const unsigned char* old_record,
                     const unsigned char* new_record, const recording_script& script);

// The calls since recording_start, one line each, for example "readinfo(2,1)",
// "make_key(0,area,new,@7)", "delete(0,local=ab)", "write(0,area=ac)", "rewrite(@7,new)",
// "log(2,new,@7,0)", "writeinfo(1)", "thread_var". A buffer is "area" when it is the handle's
// key_area + new_key_offset and "local" otherwise; a delete or write shows the bytes of the
// image last built into that buffer.
const std::vector<std::string>& recording_calls();

// The error cell that _kel_thread_var hands out.
std::int32_t& recording_error_cell();

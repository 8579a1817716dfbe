// The record update of an ISAM table.
#pragma once

#include "dovik.h"

extern "C" {

// Replaces the current record of `handle` (the one at its record_position, whose contents
// the caller read into `old_record`) with `new_record`, and deletes and writes the images of
// every key that the new record changes. Neither record is changed. Returns 0, or -1 with
// the error number in the calling thread's error cell. Allocates nothing.
int dovik_update(table_handle* handle, const unsigned char* old_record,
                 const unsigned char* new_record);

}  // extern "C"

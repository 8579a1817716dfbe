// One entry of the status table: every store into it and the reading that relies on their
// order. No lock guards the segment, so its consistency rests on this protocol alone:
//
//   - The server's main process writes an entry's name, and raises `count` after the name of
//     a new entry (release): a reader that sees an entry counted sees its whole name.
//   - A text is stored as `active` 0, then its bytes and closing NUL, then `active` 1, each
//     ordered after the one before (release). A reader that sees `active` 1 before and after
//     two readings that agree has read one text whole, never half of one text and half of
//     the next, nor an earlier connection's.
//   - `active` 0 alone ends an entry's being current; handing an entry to another name
//     empties its text before the new name is written, so the new name never shows the old
//     name's text.
//
// The writers are the server's main process and its workers; every other program only reads
// (its attachment may be read-only). The segment is writable by every local user, so no
// routine here trusts what it finds in a field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stat_table.h"

// ---- writes -------------------------------------------------------------------------------

// Empties the whole table: no entry counted, none current. The server does it at start-up,
// before any worker of its own runs.
void stat_table_empty(STATtable* table);

// Writes name[0..len) and its NUL into entry index and, when the entry is new (index is the
// table's `count`), raises `count` to index + 1 after it. len < stat_name_size and the name
// holds no NUL.
void stat_entry_register(STATtable* table, int index, const char* name, std::size_t len);

// Ends the entry's being current: `active` 0. Its name and last text stay.
void stat_entry_clear(STATentry* entry);

// Readies an entry that no live worker serves for another name: not current and an empty
// text, both ordered ahead of the name that stat_entry_register writes next.
void stat_entry_hand_over(STATentry* entry);

// Stores a values text of n <= stat_values_max bytes and marks the entry current, in the
// order above.
void stat_entry_store_values(STATentry* entry, const char* text, std::size_t n);

// ---- reads --------------------------------------------------------------------------------

// Whether entry holds the name name[0..len), which has no NUL: read within the field,
// whatever another process wrote there.
bool stat_entry_holds_name(const STATentry* entry, const char* name, std::size_t len);

// Takes one reading of entry seg into copy, its name and values field, and returns whether
// the entry is current with a settled text, setting copy->active to 1 or 0 alike. Settled:
// `active` read current (not 0) before and after each of two readings of the name and text,
// and the two agree, within a few tries: then the text is one that a worker stored whole.
// False also for an entry whose text is replaced again and again and does not settle within
// the tries; a later reading shows it again. copy may hold anything; when it holds the
// entry's last reading with `active` 1, that reading is the first of the two, and a text that
// has not changed since is compared, not copied, as are the bytes of an entry not current
// that copy holds already. *unchanged, when given, is set to whether copy holds the very
// bytes it held before the call, its `active` included. Reads the segment only.
bool stat_entry_snapshot(const STATentry* seg, STATentry* copy, bool* unchanged = nullptr);

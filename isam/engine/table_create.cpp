// Creating, destroying and opening in-memory tables.
#include "memory_table.h"

// Checks a layout, builds the table behind it, and ties handles to that table. A layout whose
// record or key sizes break the limits gives nullptr before anything is allocated. Engine pointers
// in the share and in the handle lead back to the owning objects.
memory_table* memory_table_create(const table_layout& layout) {
    if (layout.record_length == 0 || layout.record_length > max_record_length) return nullptr;
    for (const key_definition& key : layout.keys) {
        std::uint64_t length = 0;
        for (const key_segment& segment : key.segments) {
            // Widened before adding, so a sum past 32 bits is not cut short: 4294967295 + 2 stays
            // 4294967297 and is refused.
            if (std::uint64_t{segment.offset} + segment.length > layout.record_length)
                return nullptr;
            length += segment.length;
        }
        if (length > max_key_image_length) return nullptr;
    }
    auto* table = new memory_table{};
    table->share.key_count = static_cast<std::uint32_t>(layout.keys.size());
    table->share.space_limit = layout.space_limit;
    table->share.space_unit = layout.space_unit;
    // dovik_update builds new images this far into a handle's key_area.
    table->share.new_key_offset = max_key_image_length;
    table->share.rewrite_record = memory_rewrite_record;
    table->share.check_old_record = memory_check_old_record;
    table->share.engine = table;
    table->record_length = layout.record_length;
    table->keys = layout.keys;
    table->indexes.resize(layout.keys.size());
    return table;
}

void memory_table_destroy(memory_table* table) {
    delete table;
}

table_handle* memory_table_open(memory_table* table) {
    auto* opened = new memory_handle{};
    opened->table = table;
    opened->handle.share = &table->share;
    opened->handle.key_area = opened->key_area;
    opened->handle.engine = opened;
    // The caller gets a member of the allocated memory_handle, so only memory_table_close may free
    // it.
    return &opened->handle;
}

void memory_table_close(table_handle* handle) {
    delete memory_handle_of(handle);
}

// Whole-table views for tests and repair, taken under the table's lock.
#include "memory_table.h"

// Copies out, or rebuilds, the table's state while holding its lock. A snapshot lists records by
// position and each index in sorted order with duplicates kept. The rebuild takes the records as
// the truth and derives every index and the space figure from them.
table_snapshot memory_table_snapshot(memory_table* table) {
    std::lock_guard guard(table->lock);
    table_snapshot snapshot;
    for (std::uint32_t position = 0; position < table->record_count; ++position) {
        const auto* record = reinterpret_cast<const char*>(record_at(table, position));
        snapshot.records.emplace_back(record, table->record_length);
    }
    for (const std::multiset<std::string>& index : table->indexes)
        snapshot.indexes.emplace_back(index.begin(), index.end());
    return snapshot;
}

// Space accounting follows the rebuilt indexes.
void memory_table_rebuild_indexes(memory_table* table) {
    std::lock_guard guard(table->lock);
    // Starts from the record bytes, and each image adds its length below: two 100-byte records
    // with one 8-byte key give 216.
    std::uint32_t used = table->record_count * table->record_length;
    for (std::uint32_t key = 0; key < table->keys.size(); ++key) {
        std::multiset<std::string>& index = table->indexes[key];
        // Images that no record yields any more vanish here.
        index.clear();
        for (std::uint32_t position = 0; position < table->record_count; ++position) {
            unsigned char image[max_key_image_length];
            const std::uint32_t length =
                build_key_image(table, key, image, record_at(table, position));
            index.emplace(reinterpret_cast<const char*>(image), length);
            used += length;
        }
    }
    table->share.space_used = used;
}

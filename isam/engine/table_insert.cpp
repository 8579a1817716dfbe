// memory_table_insert: appends a record and adds its key images.
#include <cstring>

#include "memory_table.h"

// Works in two stages under the table's lock: it first builds every key image and checks
// uniqueness and space, then changes the indexes, records and space_used. A refused insert
// therefore leaves the table as it was. Success returns the new record's position, counted from 0.
std::int64_t memory_table_insert(memory_table* table, const unsigned char* record) {
    std::lock_guard guard(table->lock);
    std::vector<std::string> images;
    std::uint64_t needed = table->record_length;
    for (std::uint32_t key = 0; key < table->keys.size(); ++key) {
        unsigned char image[max_key_image_length];
        const std::uint32_t length = build_key_image(table, key, image, record);
        images.emplace_back(reinterpret_cast<const char*>(image), length);
        if (table->keys[key].unique && table->indexes[key].count(images.back()) != 0) {
            set_thread_error(error_key_image_taken);
            return -1;
        }
        needed += length;
    }
    // Filling the limit exactly is allowed: with 900 used of 1000, a need of 100 passes and 101 is
    // refused.
    if (table->share.space_used + needed > table->share.space_limit) {
        set_thread_error(error_no_space);
        return -1;
    }
    for (std::uint32_t key = 0; key < table->keys.size(); ++key)
        table->indexes[key].insert(std::move(images[key]));
    table->records.insert(table->records.end(), record, record + table->record_length);
    table->share.space_used += static_cast<std::uint32_t>(needed);
    return table->record_count++;
}

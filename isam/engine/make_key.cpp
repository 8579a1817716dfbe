// Key images: the bytes of a key's segments of a record, concatenated.
#include "memory_table.h"

#include <cstring>

std::uint32_t key_image_length(const memory_table* table, std::uint32_t key) {
    std::uint32_t length = 0;
    for (const key_segment& segment : table->keys[key].segments) length += segment.length;
    return length;
}

std::uint32_t build_key_image(const memory_table* table, std::uint32_t key, unsigned char* image,
                              const unsigned char* record) {
    std::uint32_t length = 0;
    for (const key_segment& segment : table->keys[key].segments) {
        std::memcpy(image + length, record + segment.offset, segment.length);
        length += segment.length;
    }
    return length;
}

// The image does not depend on the position: records stay where they are. A key number that
// names no key builds the empty image.
extern "C" std::uint32_t _dovik_make_key(table_handle* handle, std::uint32_t key,
                                         unsigned char* image, const unsigned char* record,
                                         std::uint32_t /*position*/) {
    memory_table* table = table_of(handle);
    table->calls[static_cast<unsigned>(engine_operation::make_key)].fetch_add(
        1, std::memory_order_relaxed);
    if (key >= table->keys.size()) return 0;
    return build_key_image(table, key, image, record);
}

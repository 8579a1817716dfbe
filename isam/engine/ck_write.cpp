// _dovik_ck_write: adds one image to a key's index.
#include "memory_table.h"

// error_key_image_taken when a unique key holds the image already, EINVAL for no such key.
extern "C" int _dovik_ck_write(table_handle* handle, std::uint32_t key,
                               const unsigned char* image) {
    memory_table* table = table_of(handle);
    if (injected_failure(table, engine_operation::ck_write)) return -1;
    if (key >= table->keys.size()) {
        set_thread_error(EINVAL);
        return -1;
    }
    const std::uint32_t length = key_image_length(table, key);
    std::string entry(reinterpret_cast<const char*>(image), length);
    std::multiset<std::string>& index = table->indexes[key];
    if (table->keys[key].unique && index.count(entry) != 0) {
        set_thread_error(error_key_image_taken);
        return -1;
    }
    index.insert(std::move(entry));
    table->share.space_used += length;
    return 0;
}

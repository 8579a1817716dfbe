// _dovik_ck_delete: removes one image from a key's index.
#include "memory_table.h"

// engine_error_image_missing when the index holds no such image, EINVAL for no such key.
extern "C" int _dovik_ck_delete(table_handle* handle, std::uint32_t key,
                                const unsigned char* image) {
    memory_table* table = table_of(handle);
    if (injected_failure(table, engine_operation::ck_delete)) return -1;
    if (key >= table->keys.size()) {
        set_thread_error(EINVAL);
        return -1;
    }
    const std::uint32_t length = key_image_length(table, key);
    std::multiset<std::string>& index = table->indexes[key];
    auto found = index.find(std::string(reinterpret_cast<const char*>(image), length));
    if (found == index.end()) {
        set_thread_error(engine_error_image_missing);
        return -1;
    }
    index.erase(found);
    table->share.space_used -= length;
    return 0;
}

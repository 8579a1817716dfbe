// strinstr: 1-based position of the first occurrence of pattern in text, or 0.
#include "strprim.h"

extern "C" std::size_t strinstr(const char* text, const char* pattern) {
    // Our own search, not the C library's: an empty pattern must give 0, not 1.
    const char* match = strprim::strstr(text, pattern);
    return match == nullptr ? 0 : static_cast<std::size_t>(match - text) + 1;
}

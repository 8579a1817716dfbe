// strnmov: copy at most n bytes of a string, its NUL included, without padding; return the
// NUL written, or dst + n when none fitted.
#include "strprim.h"

extern "C" char* strnmov(char* dst, const char* src, std::size_t n) {
    // Count down rather than compute dst + n: a huge n is a huge count, not a pointer.
    for (; n != 0; --n, ++dst, ++src) {
        if ((*dst = *src) == '\0') break;
    }
    return dst;
}

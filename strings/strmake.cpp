// strmake: bounded copy that always closes dst; return the closing NUL.
// Reads at most n source bytes, writes at most n + 1 destination bytes.
#include "strprim.h"

extern "C" char* strmake(char* dst, const char* src, std::size_t n) {
    // Count down rather than compute dst + n: a huge n is a huge count, not a pointer.
    for (; n != 0; --n, ++dst, ++src) {
        if ((*dst = *src) == '\0') break;
    }
    *dst = '\0';  // rewrites a copied NUL, or closes a copy cut at n bytes
    return dst;
}

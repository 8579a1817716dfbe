// strxmov: concatenate a null-terminated list of sources into dst; return the final NUL.
// The sources are not measured first: each is copied as it comes, over the NUL of the last.
#include <cstdarg>

#include "strprim.h"

extern "C" char* strxmov(char* dst, ...) {
    va_list sources;
    va_start(sources, dst);
    for (const char* src = va_arg(sources, const char*); src != nullptr;
         src = va_arg(sources, const char*)) {
        while ((*dst = *src) != '\0') {
            ++dst;
            ++src;
        }
    }
    va_end(sources);
    *dst = '\0';  // the only write when the list is empty
    return dst;
}

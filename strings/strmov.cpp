// strmov: copy a string with its NUL; return the NUL written, so that calls can be chained.
#include "strprim.h"

extern "C" char* strmov(char* dst, const char* src) {
    while ((*dst = *src) != '\0') {
        ++dst;
        ++src;
    }
    return dst;
}

// strappend: pad or cut a string in place to exactly n characters.
#include <cstring>

#include "strprim.h"

extern "C" void strappend(char* s, std::size_t n, int fill) {
    char* const end = s + n;
    // Bytes at or after end never matter: a longer string is cut there anyway.
    while (s < end && *s != '\0') ++s;
    // memset writes exactly the bytes [s, end), the same as a fill loop, only faster.
    std::memset(s, static_cast<unsigned char>(fill), static_cast<std::size_t>(end - s));
    *end = '\0';
}

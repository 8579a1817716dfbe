// strend: the position of a string's NUL; nothing is written.
#include "strprim.h"

extern "C" char* strend(const char* s) {
    while (*s != '\0') ++s;
    // The result points into the caller's string; a caller that owns it writes from there.
    return const_cast<char*>(s);
}

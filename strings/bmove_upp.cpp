// bmove_upp: copy count bytes backwards from the ends of two areas, the last byte first.
// Correct for a block moved upwards over itself, since each byte is read before it is
// overwritten.
#include "strprim.h"

extern "C" void bmove_upp(char* dst_end, const char* src_end, std::size_t count) {
    while (count != 0) {
        *--dst_end = *--src_end;
        --count;
    }
}

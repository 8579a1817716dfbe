// strxmov: concatenate a null-terminated list of sources into dst; return the final NUL.
// The sources are not measured first: each is copied as it comes, over the NUL of the last.
//
// Why two definitions. Walking the list with va_arg makes the compiler spill every argument
// register into the register save area on entry and load each source back from it, which on
// short strings costs as much as the copy itself. On the x86-64 System V calling convention a
// variadic call passes its first six integer arguments in the same registers as a prototyped
// call would, and the rest on the stack in order, so the routine may name the first five
// sources as parameters: they then stay in registers, and only a sixth source and later ones
// come from the argument list proper (va_start after the last named one finds exactly the
// stack arguments). A named source is read only once every source before it was non-null, so
// no register beyond the caller's null pointer is ever used. The callers' declaration in
// strprim.h stays the variadic one; this file cannot include it on that path, since the two
// types differ. Elsewhere the plain va_arg walk is used.
#include <cstdarg>

namespace {

// Copies src with its NUL to dst; returns the NUL written. The first byte is copied ahead of
// the loop, so that the loop is entered by falling into it and a source costs no taken branch
// beyond the loop's own back edges.
inline char* copy_source(char* dst, const char* src) {
    char c = *src;
    *dst = c;
    while (c != '\0') {
        c = *++src;
        *++dst = c;
    }
    return dst;
}

}  // namespace

#if defined(__x86_64__) && !defined(_WIN32)

extern "C" char* strxmov(char* dst, const char* s1, const char* s2, const char* s3, const char* s4,
                         const char* s5, ...) {
    if (s1 == nullptr) {
        *dst = '\0';  // the only write when the list is empty
        return dst;
    }
    dst = copy_source(dst, s1);
    if (s2 == nullptr) return dst;
    dst = copy_source(dst, s2);
    if (s3 == nullptr) return dst;
    dst = copy_source(dst, s3);
    if (s4 == nullptr) return dst;
    dst = copy_source(dst, s4);
    if (s5 == nullptr) return dst;
    dst = copy_source(dst, s5);
    va_list more;
    va_start(more, s5);
    for (const char* src = va_arg(more, const char*); src != nullptr;
         src = va_arg(more, const char*)) {
        dst = copy_source(dst, src);
    }
    va_end(more);
    return dst;
}

#else

#include "strprim.h"

extern "C" char* strxmov(char* dst, ...) {
    va_list sources;
    va_start(sources, dst);
    for (const char* src = va_arg(sources, const char*); src != nullptr;
         src = va_arg(sources, const char*)) {
        dst = copy_source(dst, src);
    }
    va_end(sources);
    *dst = '\0';  // the only write when the list is empty
    return dst;
}

#endif

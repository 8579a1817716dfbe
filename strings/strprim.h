// String and memory primitives over NUL-terminated byte strings and byte blocks.
//
// Each routine lives in its own object module and works one byte at a time. None reads a
// string byte after its NUL, nor a source byte beyond a given length or count, and none
// writes a byte that its contract below does not name. The caller provides the room and the
// readable bytes that each contract states. No routine keeps state, allocates or fails.
#pragma once

#include <cstddef>

extern "C" {

// Copies src with its NUL to dst; returns dst + strlen(src), the NUL written.
char* strmov(char* dst, const char* src);

// Returns s + strlen(s), the position of the NUL of s (into s itself, as strchr does).
char* strend(const char* s);

// Copies the const char* sources after dst one after the other, up to the first null
// pointer, then a NUL; returns the position of that NUL (dst itself when there is none).
[[gnu::sentinel]] char* strxmov(char* dst, ...);

// Copies at most n bytes of src, then a NUL; returns that NUL's position. dst needs n + 1
// bytes; src needs no NUL within its first n bytes. Bytes of dst after the NUL stay as they were.
char* strmake(char* dst, const char* src, std::size_t n);

// Copies src with its NUL, but at most n bytes, without padding; returns the NUL written, or
// dst + n when no NUL fitted (then no NUL is written).
char* strnmov(char* dst, const char* src, std::size_t n);

// Makes s exactly n characters long: pads a shorter s with the low 8 bits of fill, cuts a
// longer one, and always writes a NUL at s[n]. s needs n + 1 bytes.
void strappend(char* s, std::size_t n, int fill);

// Copies count bytes ending at src_end to the count bytes ending at dst_end, the last byte
// first, so a block moved upwards over itself comes out right.
void bmove_upp(char* dst_end, const char* src_end, std::size_t count);

// Returns the 1-based position of the first occurrence of pattern in text, or 0 when there
// is none or the pattern is empty.
std::size_t strinstr(const char* text, const char* pattern);

}  // extern "C"

namespace strprim {

// Returns the first occurrence of pattern in text, or nullptr when there is none or the
// pattern is empty (unlike the C library's strstr, which returns text for that). A plain
// search: no tables, neither string measured first. Kept out of the global namespace so it
// never stands in for the C library's routine.
const char* strstr(const char* text, const char* pattern);

}  // namespace strprim

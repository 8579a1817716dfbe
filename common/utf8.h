// UTF-8 as the programs that show reporters' bytes to a person read it: which sequences are
// characters, and which characters would control the terminal or the reading order.
#pragma once

#include <cstddef>
#include <cstdint>

// The valid UTF-8 sequence that starts at p[0..n), n > 0, for a first byte from 0x80 on: its
// length, 2 to 4, with its code point in *cp; 0 when none starts there. Valid is the shortest
// form of a code point up to U+10FFFF that is no surrogate.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::uint32_t* cp);

// Whether the character is one that is shown escaped, never as itself: a C1 control
// (U+0080..U+009F); the line and paragraph separators (U+2028, U+2029), which end a line for
// readers that honour them; a bidirectional embedding, override or isolate with its end
// (U+202A..U+202E, U+2066..U+2069), or a mark of direction (U+200E, U+200F, U+061C), which
// would reorder or hide the text around it.
constexpr bool utf8_escaped_character(std::uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

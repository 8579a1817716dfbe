// The one text form of the table's names and values texts, in every series, on the status
// board and in its JSON: an injective mapping of any bytes to valid UTF-8, so that two
// different names never show as one. A byte that begins no well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included), a control byte below
// 0x20 and DEL become \xNN (two upper-case hex digits), except the line feed and the tab,
// which become \n and \t; the backslash becomes \\; a well-formed C1 control (U+0080..U+009F),
// line or paragraph separator (U+2028, U+2029) or bidirectional control (U+202A..U+202E,
// U+2066..U+2069, the marks U+200E, U+200F, U+061C), which a terminal or a page would act on,
// break a line at or use to reorder what is around it, becomes \uXXXX (four upper-case hex
// digits);
// every other well-formed sequence stays as it is. Every backslash of the result begins one
// of these escapes, so the bytes can be read back from it.
#pragma once

#include <cstddef>
#include <string_view>

#include "sink.h"

// The longest mapping of n bytes: 4 bytes per byte (\xNN; \uXXXX is 6 for 2 or 3).
inline constexpr std::size_t mapped_max(std::size_t n) {
    return 4 * n;
}

// Writes the mapping of bytes to sink.
void put_mapped(Sink& sink, std::string_view bytes);

// What the programs write, as tests and benchmarks read it: the printer's lines that no table
// changes, and how often a text occurs in an output such as a server's log.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// The first line of every tick of the printer.
inline constexpr std::string_view printer_title_line = "Print STAT(s):";
// The second line of every tick, with its trailing blank.
inline constexpr std::string_view printer_empty_line =
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ";
// Both, each ended by its line feed: how every tick begins. Written out in full rather than
// built, so that a fault in its making shows.
inline constexpr std::string_view printer_tick_header =
    "Print STAT(s):\n"
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";

// The header is the two lines and their line feeds, nothing else.
static_assert(printer_tick_header.substr(0, printer_title_line.size()) == printer_title_line &&
              printer_tick_header.substr(printer_title_line.size() + 1,
                                         printer_empty_line.size()) == printer_empty_line &&
              printer_tick_header.size() ==
                  printer_title_line.size() + printer_empty_line.size() + 2);

// How many times needle occurs in text, overlapping occurrences counted each; needle is not
// empty.
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace support

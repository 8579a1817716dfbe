// The lines that begin every tick of the printer (Morventil), for the tests that check its
// output. They are written out in full rather than built from the table's size, so that a
// fault in the printer's making of them shows.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The title line and the row of zeros under it, each without its line end.
inline constexpr std::string_view printer_title = "Print STAT(s):";
inline constexpr std::string_view printer_zeros_row =
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ";

// Both lines with their line ends: the header of every tick.
inline const std::string printer_header =
    std::string(printer_title) + "\n" + std::string(printer_zeros_row) + "\n";

}  // namespace support

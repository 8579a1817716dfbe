// Facts of the report stream and the status table that every program of the service agrees
// on: the server, the reporter, the printer and the exporter include this header alone for
// them, so that no size or port is restated.
#pragma once

#include <cstddef>

// The port a reporter connects to and the server listens on unless told otherwise.
inline constexpr unsigned short stat_default_port = 5001;

// An entry's name field: a text of at most 63 bytes, then NUL.
inline constexpr std::size_t stat_name_size = 64;
inline constexpr std::size_t stat_name_max = stat_name_size - 1;
// An entry's values field: a text of at most 499 bytes, then NUL.
inline constexpr std::size_t stat_values_size = 500;
inline constexpr std::size_t stat_values_max = stat_values_size - 1;

// The report stream has no framing: the server's first read on a connection (at most this
// many bytes) is the name, of which it keeps the first stat_name_max bytes ...
inline constexpr int stat_name_read_size = 100;
// ... and each later read, of at most one values text, replaces the text before it.
inline constexpr int stat_values_read_size = static_cast<int>(stat_values_max);

// A strict reader of the Prometheus text exposition format (version 0.0.4), for checking what
// the exporter writes. Strict beyond the format where the exporter has no reason to differ:
// no empty lines, no comments other than HELP and TYPE, no timestamps, TYPE before samples.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text_format {

struct Sample {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
    std::string value;                                        // as written
    std::string label(std::string_view key) const;            // "" when absent
};

struct Exposition {
    std::vector<Sample> samples;
    std::vector<std::string> families;  // in order of their TYPE lines
};

// Reads text; returns an empty string when it is valid (filling *out when given), else a
// description of the first fault and its line.
std::string parse(std::string_view text, Exposition* out = nullptr);

// Whether bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Reads back the bytes of a text in the exporter's name mapping (\\, \n, \t, \xNN, \uXXXX
// of a C1 or bidirectional control, all else as it is); false when mapped is no such text: an
// unknown escape, an escape of a byte that the mapping keeps, a control it escapes left raw,
// or invalid UTF-8.
bool unmap(std::string_view mapped, std::string* bytes);

}  // namespace text_format

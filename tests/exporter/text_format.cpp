#include "text_format.h"

#include <algorithm>
#include <map>
#include <set>

namespace text_format {
namespace {

// A digit passes only when it is not the first character: "a1" is a name, "1a" is not.
bool metric_name_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    return alpha || (!first && c >= '0' && c <= '9');
}

// A label name is a metric name without colons and without a leading double underscore, so "_a"
// passes and "__a" fails. The empty name fails for both kinds.
bool valid_name(std::string_view s, bool label) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (label && s[i] == ':') return false;
        if (!metric_name_char(s[i], i == 0)) return false;
    }
    return !(label && s.substr(0, 2) == "__");
}

// A value as the format's readers take it: a decimal float, or +Inf, -Inf, NaN.
bool valid_value(std::string_view v) {
    if (v == "+Inf" || v == "-Inf" || v == "NaN") return true;
    // One cursor moves through the optional sign, digits, fraction and exponent. "1.5e-3" takes it
    // from 0 to 6, which equals n, so the text is valid.
    std::size_t i = 0, n = v.size();
    auto digits = [&] {
        std::size_t s = i;
        while (i < n && v[i] >= '0' && v[i] <= '9') ++i;
        // At least one digit must have been read, which is why "1.", ".5" and "1e" all fail.
        return i > s;
    };
    if (i < n && (v[i] == '-' || v[i] == '+')) ++i;
    if (!digits()) return false;
    if (i < n && v[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < n && (v[i] == '-' || v[i] == '+')) ++i;
        if (!digits()) return false;
    }
    // Anything left over makes the value invalid. This is also where a timestamp after the value
    // is refused, since the cursor stops at the blank.
    return i == n;
}

// Reads a quoted label value at line[*i] (the opening quote) into *value.
bool read_label_value(std::string_view line, std::size_t* i, std::string* value) {
    // *i moves past the closing quote only on success. The value is appended to, so the caller
    // passes an empty string and ignores what it holds after a failure.
    if (*i >= line.size() || line[*i] != '"') return false;
    for (std::size_t j = *i + 1; j < line.size(); ++j) {
        char c = line[j];
        if (c == '"') {
            *i = j + 1;
            return true;
        }
        if (c == '\\') {
            // The backslash and its partner are consumed together, so an escaped quote does not
            // end the value. A backslash that ends the line has no partner and fails.
            if (++j >= line.size()) return false;
            char e = line[j];
            if (e == '\\')
                value->push_back('\\');
            else if (e == '"')
                value->push_back('"');
            else if (e == 'n')
                value->push_back('\n');
            else
                return false;
        } else {
            value->push_back(c);
        }
    }
    return false;
}

// HELP text: any UTF-8 with \\ and \n as its only escapes.
bool valid_help(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != 'n')) return false;
        // Steps over the escape's second character. Otherwise the second backslash of a pair would
        // be taken for the start of another escape.
        ++i;
    }
    return true;
}

}  // namespace

// An absent label and a label with an empty value give the same result. parse refuses repeated
// keys, so in a sample it filled the first match is the only one.
std::string Sample::label(std::string_view key) const {
    for (const auto& [k, v] : labels)
        if (k == key) return v;
    return "";
}

// The lead byte fixes the sequence length and the range of the second byte; later bytes need only
// be 0x80 to 0xBF. Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through
// to the refusal.
bool valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char b = s[i];
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // A smaller second byte would be an overlong form of a code point below U+0800.
            if (b == 0xE0) lo = 0xA0;
            // A larger second byte would encode a surrogate, U+D800 to U+DFFF.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // The lower bound again excludes overlong forms; the upper bound after 0xF4 stops at
            // U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The length is tested first, so a sequence cut off by the end of the text is refused
        // before its missing bytes are read.
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

bool unmap(std::string_view m, std::string* bytes) {
    if (!valid_utf8(m)) return false;
    std::string out;
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (std::size_t i = 0; i < m.size(); ++i) {
        auto b = static_cast<unsigned char>(m[i]);
        if (b < 0x20 || b == 0x7f) return false;  // the mapping leaves no control byte
        auto at = [&](std::size_t k) {
            return i + k < m.size() ? static_cast<unsigned char>(m[i + k]) : 0u;
        };
        bool c1 = b == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F;
        bool bidi = b == 0xE2 && ((at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) ||
                                  (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9));
        if (c1 || bidi) return false;  // nor a C1 or bidirectional control
        if (m[i] != '\\') {
            out += m[i];
            continue;
        }
        if (++i >= m.size()) return false;
        if (m[i] == '\\') {
            out += '\\';
        } else if (m[i] == 'n') {
            out += '\n';
        } else if (m[i] == 't') {
            out += '\t';
        } else if (m[i] == 'x' && i + 2 < m.size() && hex(m[i + 1]) >= 0 && hex(m[i + 2]) >= 0) {
            auto v = static_cast<unsigned char>(hex(m[i + 1]) * 16 + hex(m[i + 2]));
            // Only a control byte, DEL or a byte that begins no sequence is escaped; the
            // check of the latter is left to the caller's comparison.
            if (v >= 0x20 && v < 0x7f) return false;
            if (v == '\n' || v == '\t') return false;
            out += static_cast<char>(v);
            i += 2;
        } else if (m[i] == 'u' && i + 4 < m.size() && hex(m[i + 1]) >= 0 && hex(m[i + 2]) >= 0 &&
                   hex(m[i + 3]) >= 0 && hex(m[i + 4]) >= 0) {
            unsigned cp = static_cast<unsigned>((hex(m[i + 1]) << 12) | (hex(m[i + 2]) << 8) |
                                                (hex(m[i + 3]) << 4) | hex(m[i + 4]));
            // Only the C1 controls, the line and paragraph separators and the bidirectional
            // controls are escaped this way.
            if (cp >= 0x80 && cp <= 0x9F) {
                out += static_cast<char>(0xC2);
                out += static_cast<char>(cp);
            } else if (cp == 0x061C) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                       (cp >= 0x2066 && cp <= 0x2069)) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    *bytes = std::move(out);
    return true;
}

std::string parse(std::string_view text, Exposition* out) {
    if (!valid_utf8(text)) return "not valid UTF-8";
    // With this settled, the search for a line feed below succeeds for every line. An empty text
    // passes and yields no samples.
    if (!text.empty() && text.back() != '\n') return "last line has no line feed";
    std::map<std::string, std::string> types;  // family -> type
    std::set<std::string> helped;
    std::set<std::string> closed;  // families whose group has ended
    std::string current;           // family of the group being read
    std::set<std::string> series;
    Exposition ex;
    // HELP, TYPE and sample lines all pass through here, so the lines of a family must stand
    // together. For the order a, b, a, the step to b closes a, and the second a is refused.
    auto enter = [&](const std::string& family) {
        if (family == current) return true;
        if (closed.count(family)) return false;
        if (!current.empty()) closed.insert(current);
        current = family;
        return true;
    };
    int lineno = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineno;
        std::string where = " on line " + std::to_string(lineno);
        if (line.empty()) return "empty line" + where;
        if (line[0] == '#') {
            bool help = line.substr(0, 7) == "# HELP ";
            bool type = line.substr(0, 7) == "# TYPE ";
            if (!help && !type) return "comment other than HELP or TYPE" + where;
            std::string_view rest = line.substr(7);
            std::size_t sp = rest.find(' ');
            // The blank after the name is required, but the HELP text behind it may be empty.
            if (sp == rest.npos) return "metadata without text" + where;
            std::string family(rest.substr(0, sp));
            std::string_view arg = rest.substr(sp + 1);
            if (!valid_name(family, false)) return "bad family name" + where;
            if (!enter(family)) return "family " + family + " appears again" + where;
            if (help) {
                if (!helped.insert(family).second) return "second HELP" + where;
                if (!valid_help(arg)) return "bad escape in HELP" + where;
            } else {
                if (types.count(family)) return "second TYPE" + where;
                for (const auto& s : ex.samples)
                    if (s.name == family) return "TYPE after samples" + where;
                if (arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" &&
                    arg != "untyped")
                    return "bad type" + where;
                types[family] = std::string(arg);
                // The map sorts by name; this vector keeps the order of the TYPE lines.
                ex.families.push_back(family);
            }
            continue;
        }
        Sample s;
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s.name = std::string(line.substr(0, i));
        if (!valid_name(s.name, false)) return "bad metric name" + where;
        // The lookup uses the sample's full name, with no suffix taken off.
        if (!types.count(s.name)) return "sample without TYPE" + where;
        if (!enter(s.name)) return "family " + s.name + " appears again" + where;
        if (i < line.size() && line[i] == '{') {
            ++i;
            // Each round reads one key and quoted value, then needs a comma or the closing brace.
            // A comma must lead to another pair, so a trailing comma is refused, and so are empty
            // braces.
            for (;;) {
                std::size_t eq = line.find('=', i);
                if (eq == line.npos) return "label without =" + where;
                std::string key(line.substr(i, eq - i));
                if (!valid_name(key, true)) return "bad label name" + where;
                i = eq + 1;
                std::string value;
                if (!read_label_value(line, &i, &value)) return "bad label value" + where;
                for (const auto& [k, v] : s.labels)
                    if (k == key) return "label " + key + " twice" + where;
                s.labels.emplace_back(key, value);
                if (i < line.size() && line[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < line.size() && line[i] == '}') {
                    ++i;
                    break;
                }
                return "bad label list" + where;
            }
        }
        if (i >= line.size() || line[i] != ' ') return "no blank before the value" + where;
        // Exactly one blank is skipped. A second one would become part of the value and fail the
        // check.
        s.value = std::string(line.substr(i + 1));
        if (!valid_value(s.value)) return "bad value '" + s.value + "'" + where;
        // Sorting a copy makes a series independent of label order, while the sample keeps its
        // labels as written.
        auto sorted = s.labels;
        std::sort(sorted.begin(), sorted.end());
        std::string id = s.name;
        // The separators keep label "a" with value "bc" apart from label "ab" with value "c".
        for (const auto& [k, v] : sorted) id += '\0' + k + '\0' + v;
        if (!series.insert(id).second) return "series repeated" + where;
        ex.samples.push_back(std::move(s));
    }
    if (out) *out = std::move(ex);
    return "";
}

}  // namespace text_format

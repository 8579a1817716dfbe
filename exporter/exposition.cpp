#include "exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

// The segment is writable by every local user, so a field may hold no NUL: a text ends at its
// NUL but is never longer than the longest text its field can close with one.
constexpr std::size_t name_max = stat_name_size - 1;      // 63
constexpr std::size_t values_max = stat_values_size - 1;  // 499

// A byte that begins no well-formed sequence becomes U+FFFD (3 bytes); an escape is 2 bytes
// and a well-formed sequence keeps its length, so a label is at most 3 bytes per text byte.
constexpr std::size_t name_label_max = 3 * name_max;

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends to a buffer, or only counts when it has none.
struct Sink {
    char* out;
    std::size_t len = 0;
    void put(std::string_view s) {
        if (out != nullptr) std::memcpy(out + len, s.data(), s.size());
        len += s.size();
    }
    void put_int(long v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
};

// The length of the well-formed UTF-8 sequence at the start of s (n bytes, n > 0), or 0 when
// its first byte begins none: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    unsigned char b = s[0];
    if (b < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return len;
}

// Whether the 8 bytes at p are all printable ASCII other than backslash and double quote, the
// bytes that a label value carries as they are; the test runs on a whole word at once.
bool plain_word(const unsigned char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    bool high = (w & highs) != 0;
    bool control = ((w - ones * 0x20) & ~w & highs) != 0;  // a byte below 0x20
    return !high && !control && !has_zero(w ^ (ones * '\\')) && !has_zero(w ^ (ones * '"'));
}

// Writes text as the inside of a quoted label value: backslash, double quote and line feed
// escaped as the format requires, every byte that begins no well-formed UTF-8 sequence
// replaced by U+FFFD, all else as it is.
void put_label_value(Sink& sink, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes that go out as they are
    std::size_t i = 0;
    auto flush = [&](std::size_t upto) {
        if (upto > run) sink.put(text.substr(run, upto - run));
    };
    while (i < n) {
        unsigned char b = s[i];
        if (b >= 0x20 && b < 0x80 && b != '\\' && b != '"') {  // the common case: plain ASCII
            ++i;
            while (i + 8 <= n && plain_word(s + i)) i += 8;
            continue;
        }
        std::string_view subst;
        std::size_t len = 1;
        if (b == '\\') {
            subst = "\\\\";
        } else if (b == '"') {
            subst = "\\\"";
        } else if (b == '\n') {
            subst = "\\n";
        } else if ((len = utf8_sequence(s + i, n - i)) == 0) {
            subst = replacement;
            len = 1;
        }
        if (!subst.empty()) {
            flush(i);
            sink.put(subst);
            run = i + len;
        }
        i += len;
    }
    flush(n);
}

std::string_view field_text(const char* field, std::size_t max) {
    return std::string_view(field, strnlen(field, max));
}

// An entry's name as a label value, built once per exposition so that duplicates can be found.
struct NameLabel {
    char text[name_label_max];
    std::size_t len;
    std::uint64_t hash;  // of the text, so that most unequal labels differ at one compare
    bool exported;       // false when an earlier entry has the same label
    std::string_view view() const { return std::string_view(text, len); }
};

void make_name_label(const STATentry& e, NameLabel* label) {
    Sink sink{label->text};
    put_label_value(sink, field_text(e.name, name_max));
    label->len = sink.len;
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < label->len; ++i)
        h = (h ^ static_cast<unsigned char>(label->text[i])) * 1099511628211ull;
    label->hash = h;
}

void put_family(Sink& sink, std::string_view name, std::string_view help) {
    sink.put("# HELP ");
    sink.put(name);
    sink.put(" ");
    sink.put(help);
    sink.put("\n# TYPE ");
    sink.put(name);
    sink.put(" gauge\n");
}

void put_gauge(Sink& sink, std::string_view name, std::string_view help, long value) {
    put_family(sink, name, help);
    sink.put(name);
    sink.put(" ");
    sink.put_int(value);
    sink.put("\n");
}

// Opens a sample of metric with its name label: `metric{name="..."`.
void open_sample(Sink& sink, std::string_view metric, const NameLabel& label) {
    sink.put(metric);
    sink.put("{name=\"");
    sink.put(label.view());
    sink.put("\"");
}

}  // namespace

bool is_number(std::string_view w) {
    std::size_t i = 0, n = w.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && w[i] >= '0' && w[i] <= '9') ++i;
        return i > start;
    };
    if (i < n && w[i] == '-') ++i;
    if (!digits()) return false;
    if (i < n && w[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
        if (!digits()) return false;
    }
    if (i != n) return false;
    // The shape is checked above; the conversion says whether its value is a finite double.
    double v;
    auto r = std::from_chars(w.data(), w.data() + n, v);
    return r.ec == std::errc() && r.ptr == w.data() + n && std::isfinite(v);
}

std::size_t format_exposition(const STATtable* table, char* out) {
    Sink sink{out};
    put_gauge(sink, "stat_table_present",
              "Whether a status table segment exists under the key (1) or not (0).",
              table != nullptr ? 1 : 0);
    put_gauge(sink, "stat_table_capacity_entries", "Entries the status table can hold.",
              stat_max_entries);
    if (table == nullptr) return sink.len;

    int count = table->count;
    NameLabel names[stat_max_entries];
    int duplicates = 0;
    for (int i = 0; i < count; ++i) {
        make_name_label(table->entry[i], &names[i]);
        names[i].exported = true;
        // Names differ in a table its writers keep, but the segment is writable by every
        // local user, and distinct bytes may give one label; a series must not repeat.
        for (int j = 0; j < i; ++j) {
            if (names[j].hash == names[i].hash && names[j].exported &&
                names[j].view() == names[i].view()) {
                names[i].exported = false;
                ++duplicates;
                break;
            }
        }
    }
    put_gauge(sink, "stat_table_entries", "Entries of the status table handed out to names.",
              count);
    put_gauge(sink, "stat_table_duplicate_entries",
              "Entries left out because their name label equals an earlier entry's.", duplicates);
    if (count == duplicates) return sink.len;

    put_family(sink, "stat_up", "Whether the STAT's values text is current (1) or not (0).");
    for (int i = 0; i < count; ++i) {
        if (!names[i].exported) continue;
        open_sample(sink, "stat_up", names[i]);
        sink.put(table->entry[i].active != 0 ? "} 1\n" : "} 0\n");
    }

    put_family(sink, "stat_values_info", "The STAT's latest values text, in the values label.");
    for (int i = 0; i < count; ++i) {
        if (!names[i].exported) continue;
        open_sample(sink, "stat_values_info", names[i]);
        sink.put(",values=\"");
        put_label_value(sink, field_text(table->entry[i].values, values_max));
        sink.put("\"} 1\n");
    }

    bool family_open = false;
    for (int i = 0; i < count; ++i) {
        if (!names[i].exported) continue;
        for_each_number(field_text(table->entry[i].values, values_max),
                        [&](int position, std::string_view number) {
                            if (!family_open) {
                                put_family(sink, "stat_value",
                                           "Each number of a values text that is a list of "
                                           "numbers, by its position from 1.");
                                family_open = true;
                            }
                            open_sample(sink, "stat_value", names[i]);
                            sink.put(",position=\"");
                            sink.put_int(position);
                            sink.put("\"} ");
                            sink.put(number);
                            sink.put("\n");
                        });
    }
    return sink.len;
}

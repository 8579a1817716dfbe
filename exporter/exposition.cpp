#include "exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "byte_text.h"
#include "sink.h"

namespace {

// The segment is writable by every local user, so a field may hold no NUL: a text ends at its
// NUL but is never longer than the longest text its field can close with one.
constexpr std::size_t name_max = stat_name_max;
constexpr std::size_t values_max = stat_values_max;

// A label value is the mapping of its bytes (byte_text.h) with the format's escapes on top: a
// backslash doubles, so \xNN takes 5 bytes; no byte takes more.
constexpr std::size_t label_max(std::size_t n) {
    return 5 * n;
}

// Writes the mapping of bytes as the inside of a quoted label value: the mapping holds no line
// feed, so the backslash and the double quote are the format's only escapes.
void put_label_value(Sink& sink, std::string_view bytes) {
    char mapped[mapped_max(values_max)];
    Sink m{mapped};
    put_mapped(m, bytes.substr(0, values_max));
    std::size_t run = 0;
    for (std::size_t i = 0; i < m.len; ++i) {
        char c = mapped[i];
        if (c != '\\' && c != '"') continue;
        sink.put(std::string_view(mapped + run, i - run));
        sink.put(c == '\\' ? "\\\\" : "\\\"");
        run = i + 1;
    }
    sink.put(std::string_view(mapped + run, m.len - run));
}

std::string_view field_text(const char* field, std::size_t max) {
    return std::string_view(field, strnlen(field, max));
}

// An entry's name as a label value, built once per exposition: every series of the entry
// carries it, and duplicates are found on it.
struct NameLabel {
    char text[label_max(name_max)];
    std::size_t len;
    std::uint64_t hash;  // of the text, so that most unequal labels differ at one compare
    bool exported;       // false when an earlier entry has the same name
    std::string_view view() const { return std::string_view(text, len); }
};

void make_name_label(const STATentry& e, NameLabel* label) {
    Sink sink{label->text};
    put_label_value(sink, field_text(e.name, name_max));
    label->len = sink.len;
    // FNV-1a over 8 bytes at a time, the tail padded with zeros.
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < label->len; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, label->text + i, label->len - i < 8 ? label->len - i : 8);
        h = (h ^ w) * 1099511628211ull;
        h ^= h >> 29;
    }
    label->hash = h ^ label->len;
}

// Marks every entry whose name label equals an earlier entry's as not exported, by an open
// hash table of the labels; returns their number.
int mark_duplicates(NameLabel* names, int count) {
    constexpr int slots = 1024;  // a power of two above twice the table
    static_assert(slots >= 2 * stat_max_entries);
    short slot[slots];
    for (short& k : slot) k = -1;
    int duplicates = 0;
    for (int i = 0; i < count; ++i) {
        names[i].exported = true;
        for (std::size_t at = names[i].hash & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (slot[at] < 0) {
                slot[at] = static_cast<short>(i);
                break;
            }
            const NameLabel& other = names[slot[at]];
            if (other.hash == names[i].hash && other.view() == names[i].view()) {
                names[i].exported = false;
                ++duplicates;
                break;
            }
        }
    }
    return duplicates;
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

constexpr std::string_view value_help =
    "Each number of a values text that is a list of numbers, by its position from 1 (at most "
    "30 per STAT).";
constexpr std::string_view field_help =
    "Each key=number word of a values text that is not a list of numbers, by its key (at most "
    "30 distinct keys per STAT).";
constexpr std::string_view info_help =
    "The STAT's latest values text, in the values label (one series per text).";

// Calls each(key, number) for the first numbers_per_stat_max distinct keys of text's fields;
// returns the number of fields left out (repeated keys and those beyond the bound).
template <class F>
int for_each_bounded_field(std::string_view text, F&& each) {
    std::string_view keys[numbers_per_stat_max];
    int kept = 0, left_out = 0;
    for_each_field(text, [&](std::string_view key, std::string_view number) {
        for (int k = 0; k < kept; ++k) {
            if (keys[k] == key) {
                ++left_out;
                return;
            }
        }
        if (kept == numbers_per_stat_max) {
            ++left_out;
            return;
        }
        keys[kept++] = key;
        each(key, number);
    });
    return left_out;
}

}  // namespace

bool is_number(std::string_view w) {
    std::size_t i = 0, n = w.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && w[i] >= '0' && w[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && w[i] == '-') ++i;
    std::size_t int_digits = digits();
    if (int_digits == 0) return false;
    if (i < n && w[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    bool exponent = i < n && (w[i] == 'e' || w[i] == 'E');
    if (exponent) {
        ++i;
        if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != n) return false;
    // The shape is checked above. Without an exponent, fewer than 309 digits before the point
    // make a value below 1e308, finite; otherwise the conversion says whether it is.
    if (!exponent && int_digits <= 308) return true;
    double v;
    auto r = std::from_chars(w.data(), w.data() + n, v);
    return r.ec == std::errc() && r.ptr == w.data() + n && std::isfinite(v);
}

int number_list_length(std::string_view text) {
    int n = 0;
    bool all = for_each_word(text, [&](std::string_view w) {
        ++n;
        return is_number(w);
    });
    return all ? n : 0;  // an empty text, no list, is 0 as well
}

std::size_t exposition_max(const ExpositionOptions& opt) {
    constexpr std::size_t name = label_max(name_max);
    constexpr std::size_t up = sizeof "stat_up{name=\"\"} 1\n" + name;
    // Per number: its sample's words and labels; the numbers, keys and blanks of one text
    // are at most its 499 bytes, each at most 5 bytes in a label.
    constexpr std::size_t by_position =
        numbers_per_stat_max * (sizeof "stat_value{name=\"\",position=\"30\"} \n" + name) +
        values_max;
    constexpr std::size_t by_field =
        numbers_per_stat_max * (sizeof "stat_field_value{name=\"\",field=\"\"} \n" + name) +
        label_max(values_max);
    constexpr std::size_t info =
        sizeof "stat_values_info{name=\"\",values=\"\"} 1\n" + name + label_max(values_max);
    std::size_t entry = up + (by_position > by_field ? by_position : by_field);
    if (opt.values_label) entry += info;
    return 4096 + stat_max_entries * entry;  // 4096: the table's gauges and the families' lines
}

namespace {

// One table as the families read it: its entries' name labels, which of them are exported
// (the first of equal names), and how many numbers each text that is a list holds.
struct Reading {
    const STATtable* table;
    int count;
    NameLabel names[stat_max_entries];
    int list[stat_max_entries];  // the numbers of a text that is a list of numbers, else 0

    std::string_view values(int i) const { return field_text(table->entry[i].values, values_max); }
};

// Fills r from table, a private reading; returns the number of duplicate names.
int read_table(const STATtable* table, Reading* r) {
    r->table = table;
    r->count = table->count;
    // Names differ in a table its writers keep, but the segment is writable by every local
    // user; a series must not repeat. The mapping is injective, so equal labels are equal
    // names.
    for (int i = 0; i < r->count; ++i) make_name_label(table->entry[i], &r->names[i]);
    int duplicates = mark_duplicates(r->names, r->count);
    for (int i = 0; i < r->count; ++i)
        r->list[i] = r->names[i].exported ? number_list_length(r->values(i)) : 0;
    return duplicates;
}

// stat_up: one sample per exported entry.
void put_up_family(Sink& sink, const Reading& r) {
    put_family(sink, "stat_up", "Whether the STAT's values text is current (1) or not (0).");
    for (int i = 0; i < r.count; ++i) {
        if (!r.names[i].exported) continue;
        open_sample(sink, "stat_up", r.names[i]);
        sink.put(r.table->entry[i].active != 0 ? "} 1\n" : "} 0\n");
    }
}

// stat_value: the first numbers of every text that is a list; returns the numbers left out.
long put_value_family(Sink& sink, const Reading& r) {
    long left_out = 0;
    bool family_open = false;
    for (int i = 0; i < r.count; ++i) {
        if (!r.list[i]) continue;
        if (r.list[i] > numbers_per_stat_max) left_out += r.list[i] - numbers_per_stat_max;
        for_each_word(r.values(i), [&, position = 0](std::string_view number) mutable {
            if (++position > numbers_per_stat_max) return false;
            if (!family_open) put_family(sink, "stat_value", value_help);
            family_open = true;
            open_sample(sink, "stat_value", r.names[i]);
            sink.put(",position=\"");
            sink.put_int(position);
            sink.put("\"} ");
            sink.put(number);
            sink.put("\n");
            return true;
        });
    }
    return left_out;
}

// stat_field_value: the key=number words of the other texts; returns the fields left out.
long put_field_family(Sink& sink, const Reading& r) {
    long left_out = 0;
    bool family_open = false;
    for (int i = 0; i < r.count; ++i) {
        // Most texts of words hold no '=' at all, which one library search finds out.
        if (!r.names[i].exported || r.list[i] || r.values(i).find('=') == std::string_view::npos)
            continue;
        left_out +=
            for_each_bounded_field(r.values(i), [&](std::string_view key, std::string_view number) {
                if (!family_open) put_family(sink, "stat_field_value", field_help);
                family_open = true;
                open_sample(sink, "stat_field_value", r.names[i]);
                sink.put(",field=\"");
                put_label_value(sink, key);
                sink.put("\"} ");
                sink.put(number);
                sink.put("\n");
            });
    }
    return left_out;
}

// stat_values_info: every exported entry's text as a label.
void put_info_family(Sink& sink, const Reading& r) {
    put_family(sink, "stat_values_info", info_help);
    for (int i = 0; i < r.count; ++i) {
        if (!r.names[i].exported) continue;
        open_sample(sink, "stat_values_info", r.names[i]);
        sink.put(",values=\"");
        put_label_value(sink, r.values(i));
        sink.put("\"} 1\n");
    }
}

}  // namespace

std::size_t format_exposition(const STATtable* table, const ExpositionOptions& opt, char* out) {
    Sink sink{out};
    put_gauge(sink, "stat_table_present",
              "Whether a status table segment exists under the key (1) or not (0).",
              table != nullptr ? 1 : 0);
    put_gauge(sink, "stat_table_capacity_entries", "Entries the status table can hold.",
              stat_max_entries);
    if (table == nullptr) return sink.len;

    Reading r;
    int duplicates = read_table(table, &r);
    put_gauge(sink, "stat_table_entries", "Entries of the status table handed out to names.",
              r.count);
    put_gauge(sink, "stat_table_duplicate_entries",
              "Entries left out because their name equals an earlier entry's.", duplicates);
    long left_out = 0;
    if (r.count > duplicates) {
        put_up_family(sink, r);
        left_out += put_value_family(sink, r);
        left_out += put_field_family(sink, r);
        if (opt.values_label) put_info_family(sink, r);
    }
    put_gauge(sink, "stat_table_numbers_left_out",
              "Numbers of values texts left out by the bound of 30 number series per STAT.",
              left_out);
    return sink.len;
}

// The status table as a Prometheus text exposition (format version 0.0.4): the formatter and
// the readers of the texts' words and numbers that it shares with the board.
#pragma once

#include <cstddef>
#include <string_view>

#include "stat_table.h"

// The media type of an exposition.
inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

// At most this many number series per STAT (its first numbers by position, or its first
// distinct fields): the printer's header line holds 30 numbers, the shape the service's texts
// take. So a scrape holds at most 300 * 31 series of STATs.
inline constexpr int numbers_per_stat_max = 30;

struct ExpositionOptions {
    // Also publish each STAT's text as the label of stat_values_info: one new series for
    // every new text, so off by default.
    bool values_label = false;
};

// Writes the exposition of table, a private reading taken by stat_table_snapshot (so `count`
// is within 0..300 and every `active` is 0 or 1), to out and returns its length; with out null
// it only returns the length, so a caller can size one buffer exactly. table null means no
// table is present: the exposition then says so and holds nothing else of the table.
// The text is valid UTF-8 and valid in the format whatever bytes the entries hold; its series
// depend only on the names and the shape of the texts (never on a number's value, nor on a
// text unless opt.values_label). Reads no byte of a field beyond its bound; allocates nothing.
std::size_t format_exposition(const STATtable* table, const ExpositionOptions& opt, char* out);

// The longest exposition of any table, an upper bound that sizes the exporter's memory.
std::size_t exposition_max(const ExpositionOptions& opt);

// The numbers in text when it is a list of numbers separated by blanks, as the exposition
// reads it: one or more numbers, each -?D+(.D+)?([eE][+-]?D+)? with D a decimal digit and with
// a finite double value, and nothing but blanks (0x20) around and between them; 0 when it is
// not. Its numbers are its words (for_each_word), at positions from 1.
int number_list_length(std::string_view text);
// Whether word, in full, is one number of that shape with a finite double value.
bool is_number(std::string_view word);

// Calls each(key, number) for every word of text of the form key=number: a key of one or more
// bytes up to the word's first '=', then one number as above. Other words are passed over.
template <class F>
void for_each_field(std::string_view text, F&& each);

// Calls each(word) for every run of bytes other than the blank (0x20) in text, in order, as
// long as each returns true; returns whether every call did.
template <class F>
bool for_each_word(std::string_view text, F&& each) {
    // A plain loop: words are short, and a library search per word costs more than it scans.
    const char* p = text.data();
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < n && p[end] != ' ') ++end;
        if (!each(std::string_view(p + i, end - i))) return false;
        i = end;
    }
    return true;
}

template <class F>
void for_each_field(std::string_view text, F&& each) {
    for_each_word(text, [&](std::string_view word) {
        std::size_t eq = 0;
        while (eq < word.size() && word[eq] != '=') ++eq;
        if (eq > 0 && eq < word.size() && is_number(word.substr(eq + 1)))
            each(word.substr(0, eq), word.substr(eq + 1));
        return true;
    });
}

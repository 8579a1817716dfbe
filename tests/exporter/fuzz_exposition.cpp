// Fuzz target for the formatters: an arbitrary segment image (the input, cut or padded with
// zero bytes to the table's 170404 bytes) is read as the exporter reads it; its exposition
// (with and without the values label), its board page and its JSON are made. Each exposition
// must be accepted by the strict reader of the format, stay within its bound, hold at most 30
// number series per STAT and give back every name's bytes from its label; the page and the
// JSON must be valid UTF-8 within their bounds with exactly the markup and the quotes of the
// same table with every name and text emptied, so that no byte of a reporter became either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "board.h"
#include "exposition.h"
#include "shm.h"
#include "text_format.h"

namespace {

void check(bool ok, const char* what, std::string_view detail = "") {
    if (ok) return;
    std::fprintf(stderr, "fault: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Formats into a heap block of exactly the measured size, so that a write beyond it is caught.
template <class F>
std::string format_exact(F&& format) {
    std::size_t n = format(nullptr);
    std::unique_ptr<char[]> buf(new char[n]);
    check(format(buf.get()) == n, "the two passes differ in length");
    return std::string(buf.get(), n);
}

text_format::Exposition format_and_read(const STATtable* table, const ExpositionOptions& opt) {
    std::string text = format_exact([&](char* out) { return format_exposition(table, opt, out); });
    check(text.size() <= exposition_max(opt), "exposition beyond its bound");
    text_format::Exposition ex;
    std::string fault = text_format::parse(text, &ex);
    check(fault.empty(), "invalid exposition:", fault);
    return ex;
}

// The exposition agrees with the reading: one up series per distinct name, in order, whose
// label gives back the name's bytes; at most 30 numbers per name; the counts add up.
void check_exposition(const STATtable* copy, const ExpositionOptions& opt) {
    text_format::Exposition ex = format_and_read(copy, opt);
    int count = copy->count;
    std::vector<std::string> names;  // the distinct names, in index order
    for (int i = 0; i < count; ++i) {
        std::string n = support::field_text(copy->entry[i].name, 63);
        bool seen = false;
        for (const auto& m : names) seen = seen || m == n;
        if (!seen) names.push_back(n);
    }
    std::size_t up = 0, info = 0;
    std::map<std::string, int> numbers;
    std::string entries, duplicates;
    for (const text_format::Sample& s : ex.samples) {
        if (s.name == "stat_table_entries") entries = s.value;
        if (s.name == "stat_table_duplicate_entries") duplicates = s.value;
        if (s.name == "stat_table_present") check(s.value == "1", "present is not 1");
        if (s.name == "stat_up") {
            check(s.value == "0" || s.value == "1", "up is not 0 or 1");
            std::string bytes;
            check(text_format::unmap(s.label("name"), &bytes), "name label is no mapping",
                  s.label("name"));
            check(up < names.size() && bytes == names[up], "name label is not the name");
            ++up;
        }
        if (s.name == "stat_values_info") {
            check(opt.values_label, "values label not asked for");
            check(s.value == "1", "info is not 1");
            ++info;
        }
        if (s.name == "stat_value" || s.name == "stat_field_value") {
            check(is_number(s.value), "value is no number", s.value);
            check(++numbers[s.label("name")] <= numbers_per_stat_max, "more than 30 numbers");
        }
    }
    check(entries == std::to_string(count), "entries differ from the count");
    check(up == names.size(), "an entry is missing");
    check(!opt.values_label || info == up, "up and info series differ in number");
    check(static_cast<int>(up) + std::atoi(duplicates.c_str()) == count, "duplicates miscounted");
}

// The number of bytes c in text outside JSON strings' escapes (c a quote) or at all.
std::size_t count_of(std::string_view text, char c) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && c == '"') {
            ++i;
            continue;
        }
        n += text[i] == c;
    }
    return n;
}

void check_board(const STATtable* copy, STATtable* blank) {
    std::memcpy(blank, copy, sizeof *blank);
    for (auto& e : blank->entry) {
        std::memset(e.name, 0, sizeof e.name);
        std::memset(e.values, 0, sizeof e.values);
    }
    std::string page = format_exact([&](char* out) { return format_board(copy, out); });
    std::string plain = format_exact([&](char* out) { return format_board(blank, out); });
    check(page.size() <= board_max(), "board beyond its bound");
    check(text_format::valid_utf8(page), "board is not UTF-8");
    check(
        count_of(page, '<') == count_of(plain, '<') && count_of(page, '>') == count_of(plain, '>'),
        "markup from the table on the board");
    std::string json = format_exact([&](char* out) { return format_table_json(copy, out); });
    std::string plain_json = format_exact([&](char* out) { return format_table_json(blank, out); });
    check(json.size() <= table_json_max(), "JSON beyond its bound");
    check(text_format::valid_utf8(json), "JSON is not UTF-8");
    check(count_of(json, '"') == count_of(plain_json, '"'), "a JSON string left open");
    check(json.find('<') == json.npos, "a < in the JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto image = std::make_unique<STATtable>();
    static auto copy = std::make_unique<STATtable>();
    static auto blank = std::make_unique<STATtable>();
    std::memset(image.get(), 0, sizeof *image);
    std::memcpy(image.get(), data, size < sizeof *image ? size : sizeof *image);
    stat_table_snapshot(image.get(), copy.get());

    check_exposition(copy.get(), ExpositionOptions{});
    ExpositionOptions with_label;
    with_label.values_label = true;
    check_exposition(copy.get(), with_label);
    check_board(copy.get(), blank.get());

    static bool absent_checked = false;
    if (!absent_checked) {
        text_format::Exposition none = format_and_read(nullptr, ExpositionOptions{});
        check(none.samples.size() == 2 && none.samples[0].value == "0", "absent table");
        absent_checked = true;
    }
    return 0;
}

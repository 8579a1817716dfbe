// Fuzz target for the formatter: an arbitrary segment image (the input, cut or padded with
// zero bytes to the table's 170404 bytes) is read as the exporter reads it and formatted; the
// exposition must be accepted by the strict reader of the format and agree with the image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "exposition.h"
#include "text_format.h"

namespace {

void check(bool ok, const char* what, std::string_view detail = "") {
    if (ok) return;
    std::fprintf(stderr, "fault: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Formats table into a heap block of exactly the measured size, so that a write beyond it is
// caught, and reads the text back.
tf::Exposition format_and_read(const STATtable* table) {
    std::size_t n = format_exposition(table, nullptr);
    std::unique_ptr<char[]> buf(new char[n]);
    check(format_exposition(table, buf.get()) == n, "the two passes differ in length");
    std::string_view text(buf.get(), n);
    tf::Exposition ex;
    std::string fault = tf::parse(text, &ex);
    check(fault.empty(), "invalid exposition:", fault);
    return ex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto image = std::make_unique<STATtable>();
    static auto copy = std::make_unique<STATtable>();
    std::memset(image.get(), 0, sizeof *image);
    std::memcpy(image.get(), data, size < sizeof *image ? size : sizeof *image);
    int count = stat_table_snapshot(image.get(), copy.get());

    tf::Exposition ex = format_and_read(copy.get());
    int up = 0, info = 0;
    std::string entries, duplicates;
    for (const tf::Sample& s : ex.samples) {
        if (s.name == "stat_table_entries") entries = s.value;
        if (s.name == "stat_table_duplicate_entries") duplicates = s.value;
        if (s.name == "stat_table_present") check(s.value == "1", "present is not 1");
        if (s.name == "stat_up") {
            check(s.value == "0" || s.value == "1", "up is not 0 or 1");
            ++up;
        }
        if (s.name == "stat_values_info") {
            check(s.value == "1", "info is not 1");
            ++info;
        }
        if (s.name == "stat_value") check(is_number(s.value), "value is no number", s.value);
    }
    check(entries == std::to_string(count), "entries differ from the count");
    check(up == info, "up and info series differ in number");
    check(up + std::atoi(duplicates.c_str()) == count, "an entry is missing");

    static bool absent_checked = false;
    if (!absent_checked) {
        tf::Exposition none = format_and_read(nullptr);
        check(none.samples.size() == 2 && none.samples[0].value == "0", "absent table");
        absent_checked = true;
    }
    return 0;
}

#include "board.h"

#include <cstring>
#include <string_view>

#include "byte_text.h"
#include "sink.h"

namespace {

constexpr std::size_t name_max = stat_name_max;
constexpr std::size_t values_max = stat_values_max;

std::string_view field_text(const char* field, std::size_t max) {
    return std::string_view(field, strnlen(field, max));
}

// Writes the mapping of bytes, each mapped byte for which escape gives a text written as that
// text instead.
template <class Escape>
void put_mapped_escaped(Sink& sink, std::string_view bytes, Escape escape) {
    char mapped[mapped_max(values_max)];
    Sink m{mapped};
    put_mapped(m, bytes);
    for (std::size_t i = 0; i < m.len; ++i) {
        std::string_view e = escape(mapped[i]);
        if (e.empty())
            sink.put_char(mapped[i]);
        else
            sink.put(e);
    }
}

// The reference of each byte that HTML gives a meaning to.
std::string_view html_reference(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return {};
    }
}

// The escape of each byte that a JSON string may not hold as it is. The mapping leaves no
// control byte; <, > and & are escaped too, so that the text is inert wherever it is pasted.
std::string_view json_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '<':
            return "\\u003c";
        case '>':
            return "\\u003e";
        case '&':
            return "\\u0026";
        default:
            return {};
    }
}

void put_html(Sink& sink, std::string_view bytes) {
    put_mapped_escaped(sink, bytes, html_reference);
}

void put_json(Sink& sink, std::string_view bytes) {
    put_mapped_escaped(sink, bytes, json_escape);
}

int current_entries(const STATtable* table) {
    int n = 0;
    for (int i = 0; i < table->count; ++i) n += table->entry[i].active != 0;
    return n;
}

constexpr std::string_view page_head =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"refresh\" content=\"5\">\n<title>stat_exporter";
constexpr std::string_view title_host = " on ";
constexpr std::string_view page_head_end =
    "</title>\n<link rel=\"stylesheet\" href=\"/board.css\">\n</head>\n"
    "<body>\n<h1>Status table</h1>\n";
constexpr std::string_view page_links =
    "<p class=\"links\"><a href=\"/metrics\">Metrics</a> <a href=\"/table.json\">JSON</a></p>\n";
constexpr std::string_view table_head =
    "<table>\n<thead><tr><th>#</th><th>STAT</th><th>current</th><th>values text</th></tr>"
    "</thead>\n<tbody>\n";
constexpr std::string_view row_open_current = "<tr class=\"current\"><td>";
constexpr std::string_view row_open_stale = "<tr class=\"stale\"><td>";
constexpr std::string_view row_name = "</td><td class=\"name\">";
constexpr std::string_view row_yes = "</td><td class=\"flag\">yes</td><td class=\"text\">";
constexpr std::string_view row_no = "</td><td class=\"flag\">no</td><td class=\"text\">";
constexpr std::string_view row_close = "</td></tr>\n";
constexpr std::string_view page_tail = "</tbody>\n</table>\n</body>\n</html>\n";

}  // namespace

const std::string_view board_css =
    "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
    "table{border-collapse:collapse}\n"
    "th,td{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top}\n"
    // Lines break between words; a word (a number, a name) is split only when it alone is
    // wider than its cell could be, so that "93.08" never shows as "93." over "08".
    "td.name,td.text{font-family:monospace;white-space:pre-wrap;word-break:normal;"
    "overflow-wrap:anywhere}\n"
    "td.name{min-width:16ch}\n"
    "td.text{max-width:60em}\n"
    "tr.current td.flag{background:#cfc}\n"
    "tr.stale td.flag{background:#fcc}\n";

std::size_t format_board(const STATtable* table, char* out, std::string_view host) {
    static_assert(board_refresh_seconds == 5, "page_head holds the period");
    Sink sink{out};
    sink.put(page_head);
    if (!host.empty()) {
        sink.put(title_host);
        put_html(sink, host.substr(0, board_host_max));
    }
    sink.put(page_head_end);
    if (table == nullptr) {
        sink.put("<p class=\"summary\">No status table under the key.</p>\n");
        sink.put(page_links);
        sink.put("</body>\n</html>\n");
        return sink.len;
    }
    sink.put("<p class=\"summary\">");
    sink.put_int(table->count);
    sink.put(" of 300 entries registered, ");
    sink.put_int(current_entries(table));
    sink.put(" current.</p>\n");
    sink.put(page_links);
    sink.put(table_head);
    for (int i = 0; i < table->count; ++i) {
        const STATentry& e = table->entry[i];
        bool current = e.active != 0;
        sink.put(current ? row_open_current : row_open_stale);
        sink.put_int(i);
        sink.put(row_name);
        put_html(sink, field_text(e.name, name_max));
        sink.put(current ? row_yes : row_no);
        put_html(sink, field_text(e.values, values_max));
        sink.put(row_close);
    }
    sink.put(page_tail);
    return sink.len;
}

std::size_t format_table_json(const STATtable* table, char* out) {
    Sink sink{out};
    if (table == nullptr) {
        sink.put("{\"present\":false,\"capacity\":300,\"count\":0,\"current\":0,\"entries\":[]}\n");
        return sink.len;
    }
    sink.put("{\"present\":true,\"capacity\":300,\"count\":");
    sink.put_int(table->count);
    sink.put(",\"current\":");
    sink.put_int(current_entries(table));
    sink.put(",\"entries\":[");
    for (int i = 0; i < table->count; ++i) {
        const STATentry& e = table->entry[i];
        sink.put(i == 0 ? "\n{\"index\":" : ",\n{\"index\":");
        sink.put_int(i);
        sink.put(",\"name\":\"");
        put_json(sink, field_text(e.name, name_max));
        sink.put(e.active != 0 ? "\",\"current\":true,\"text\":\""
                               : "\",\"current\":false,\"text\":\"");
        put_json(sink, field_text(e.values, values_max));
        sink.put("\"}");
    }
    sink.put("]}\n");
    return sink.len;
}

// A mapped byte is at most 4 bytes, and its escape at most 5 (&amp;) in HTML, 6 (\u003c) in
// JSON, as \xNN becomes \\xNN there.
std::size_t board_max() {
    std::size_t row = row_open_current.size() + 3 + row_name.size() + row_yes.size() +
                      row_close.size() + 5 * (name_max + values_max);
    return 1024 + page_head.size() + title_host.size() + 5 * board_host_max + page_head_end.size() +
           page_links.size() + table_head.size() + page_tail.size() + stat_max_entries * row;
}

std::size_t table_json_max() {
    return 256 + stat_max_entries * (96 + 6 * (name_max + values_max));
}

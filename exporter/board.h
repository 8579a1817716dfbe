// The status board: the table as a person reads it (GET /, an HTML page) and as a script reads
// it (GET /table.json). Both show every handed-out entry in index order, with its name and
// its latest values text in the mapping of byte_text.h, and whether the text is current. Every
// byte of a name or text is text on the page: the mapping leaves no control byte, and the
// HTML and JSON escapes leave no markup; the page holds no script and no inline style.
#pragma once

#include <cstddef>
#include <string_view>

#include "stat_table.h"

// The policy sent with the page: no script at all, no inline style, only the board's own
// stylesheet; nothing framed, posted or loaded from elsewhere.
inline constexpr const char* board_content_security_policy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Seconds between the page's reloads of itself.
inline constexpr int board_refresh_seconds = 5;

// The bytes of a host's name that the page's title holds at most (a name longer is cut).
inline constexpr std::size_t board_host_max = 64;

// The page of table (a reading by stat_table_snapshot, or null: no table), written to out or,
// with out null, only measured; returns its length. Its title is "stat_exporter on HOST", host
// in the mapping of names, or "stat_exporter" when host is empty.
std::size_t format_board(const STATtable* table, char* out, std::string_view host = {});
// The same as JSON (shape in stat_exporter(1)):
//   {"present":true,"capacity":300,"count":N,"current":M,
//    "entries":[{"index":0,"name":"...","current":true,"text":"..."}, ...]}
std::size_t format_table_json(const STATtable* table, char* out);

// Upper bounds of the two lengths over every table.
std::size_t board_max();
std::size_t table_json_max();

// The stylesheet at /board.css.
extern const std::string_view board_css;

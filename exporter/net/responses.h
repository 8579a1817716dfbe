// The exporter's responses: the bodies of /metrics, / and /table.json, made once per reading
// of the table and shared by every connection that sends them, and the fixed replies (the
// stylesheet, 400, 401, 404, 405, 503, 431, 501, 505), made once per configuration.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "exposition.h"
#include "scrape.h"

// Bytes of response bodies held at once, those being sent and those kept for the next
// requests: room for the longest bodies of every kind, plain and compressed, twice over. Beyond it
// a request is served the latest body already built, or status 503 when there is none.
inline std::size_t response_budget(const ExpositionOptions& opt) {
    return 2 * 2 * (exposition_max(opt) + board_max() + table_json_max());
}

enum Kind { metrics, board, json, kinds };

enum Fixed {
    stylesheet,
    bad_request,
    unauthorized,
    not_found,
    not_allowed,
    busy,
    head_too_large,
    not_implemented,
    version_unsupported,
    fixed_count
};

// Starts with no headers of the configuration's; false when out of memory.
bool responses_start(key_t key, const ExpositionOptions& opt);
// Makes every response again with these extra headers (http_server_config.headers).
bool responses_set_headers(const std::vector<std::pair<std::string, std::string>>& headers);
void responses_stop();

// The response of kind, gzip-compressed or not, for the table as it is now; made at most
// once per reading, each compressed body made once from its plain one. Null when there is no
// room for a new body and none was made before.
MHD_Response* response_now(Kind kind, bool gzip);

MHD_Response* fixed_reply(Fixed which);
// The status of a fixed reply.
unsigned fixed_status(Fixed which);

// Whether an Accept-Encoding value accepts gzip: a gzip, x-gzip or * coding whose q is not 0.
bool accepts_gzip(const char* value);

#include "responses.h"

#include <unistd.h>

#include <new>
#include <string_view>

#include "board.h"
#include "gzip.h"

namespace {

ExpositionOptions exposition_options;
std::size_t budget;
std::string host_name;  // for the board's title
std::vector<std::pair<std::string, std::string>> extra_headers;

void add_extra_headers(MHD_Response* r) {
    for (const auto& [name, value] : extra_headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
}

// ---- the reading that the responses are made of

// The reading of the last request, and a number that changes whenever its bytes do: the
// requests that read the same bytes are served the same bodies. The reading tells itself
// whether its bytes are those of the last one taken, so no second copy is kept. 170 kB,
// kept here.
ScrapeSource source;
bool reading_present = false;
unsigned long generation = 0;  // 0: no reading yet

const STATtable* take_reading() {
    bool unchanged = false;
    const STATtable* t = scrape_table(&source, &unchanged);
    bool present = t != nullptr;
    if (generation == 0 || present != reading_present || (present && !unchanged)) ++generation;
    reading_present = present;
    return t;
}

// ---- bodies, shared by every connection that sends them

std::size_t format(Kind kind, const STATtable* table, char* out) {
    switch (kind) {
        case metrics:
            return format_exposition(table, exposition_options, out);
        case board:
            return format_board(table, out, host_name);
        default:
            return format_table_json(table, out);
    }
}

// A body and its bytes, freed by the library once the last connection that sends it is done
// and the cache has let it go.
struct Body {
    char* data;
    std::size_t len;
};
std::size_t live_bytes = 0;  // of every Body not yet freed

void free_body(void* cls) {
    auto* b = static_cast<Body*>(cls);
    live_bytes -= b->len;
    delete[] b->data;
    delete b;
}

// The latest response of each kind and encoding, with the generation it was made of.
struct Cached {
    MHD_Response* response = nullptr;
    const Body* body = nullptr;
    unsigned long generation = 0;
};
Cached cache[kinds][2];  // [kind][gzip]

MHD_Response* make_response(Kind kind, bool gzip, char* data, std::size_t len, Body** body) {
    auto* b = new (std::nothrow) Body{data, len};
    *body = b;
    if (b == nullptr) {
        delete[] data;
        return nullptr;
    }
    live_bytes += len;
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(len, data, &free_body, b);
    if (r == nullptr) {
        free_body(b);
        return nullptr;
    }
    static const char* const types[kinds] = {exposition_content_type, "text/html; charset=utf-8",
                                             "application/json"};
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, types[kind]);
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (gzip) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (kind == board) {
        MHD_add_response_header(r, "Content-Security-Policy", board_content_security_policy);
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    }
    add_extra_headers(r);
    return r;
}

void keep(Cached& c, MHD_Response* r, const Body* body, unsigned long gen) {
    if (c.response != nullptr) MHD_destroy_response(c.response);  // connections keep theirs
    c.response = r;
    c.body = body;
    c.generation = gen;
}

void drop_cache() {
    for (auto& kind : cache)
        for (Cached& c : kind) keep(c, nullptr, nullptr, 0);
}

// The response of kind for the current reading (table), made at most once per reading. When
// a new body would pass the budget, the latest one made, of an older reading, is served
// instead; null when there is none.
MHD_Response* response_for(Kind kind, bool gzip, const STATtable* table) {
    Cached& c = cache[kind][gzip];
    if (c.response != nullptr && c.generation == generation) return c.response;
    char* data;
    std::size_t len;
    if (!gzip) {
        len = format(kind, table, nullptr);
        if (live_bytes + len > budget) return c.response;
        data = new (std::nothrow) char[len];
        if (data == nullptr) return c.response;
        format(kind, table, data);
    } else {
        if (response_for(kind, false, table) == nullptr) return c.response;
        const Cached& plain = cache[kind][false];
        if (plain.generation != generation) return c.response;  // over the budget
        data = gzip_body(plain.body->data, plain.body->len, &len);
        if (data == nullptr) return c.response;
        if (live_bytes + len > budget) {
            delete[] data;
            return c.response;
        }
    }
    Body* body;
    MHD_Response* r = make_response(kind, gzip, data, len, &body);
    if (r == nullptr) return c.response;
    keep(c, r, body, generation);
    return r;
}

// ---- the fixed replies

struct FixedReply {
    unsigned status;
    std::string_view body;
    const char* type;
};
const FixedReply fixed_replies[fixed_count] = {
    {MHD_HTTP_OK, board_css, "text/css; charset=utf-8"},
    {MHD_HTTP_BAD_REQUEST, "bad request\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_UNAUTHORIZED, "unauthorized\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_SERVICE_UNAVAILABLE, "busy\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request header fields too large\n",
     "text/plain; charset=utf-8"},
    {MHD_HTTP_NOT_IMPLEMENTED, "transfer coding not implemented\n", "text/plain; charset=utf-8"},
    {MHD_HTTP_HTTP_VERSION_NOT_SUPPORTED, "HTTP version not supported\n",
     "text/plain; charset=utf-8"},
};
MHD_Response* fixed[fixed_count];

MHD_Response* make_fixed(Fixed which) {
    const FixedReply& f = fixed_replies[which];
    MHD_Response* r = MHD_create_response_from_buffer(
        f.body.size(), const_cast<char*>(f.body.data()), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return nullptr;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, f.type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (which == not_allowed) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (which == busy) MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (which == unauthorized)
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"stat_exporter\", charset=\"UTF-8\"");
    // A refused request's connection is not kept: nothing its client sent after it is read.
    if (which == bad_request || which == head_too_large || which == not_implemented ||
        which == version_unsupported)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    add_extra_headers(r);
    return r;
}

void drop_fixed() {
    for (MHD_Response*& r : fixed) {
        if (r != nullptr) MHD_destroy_response(r);
        r = nullptr;
    }
}

}  // namespace

bool responses_start(key_t key, const ExpositionOptions& opt) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';  // a title without a host
    host_name = host;
    exposition_options = opt;
    budget = response_budget(opt);
    source.key = key;
    return responses_set_headers({});
}

bool responses_set_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    extra_headers = headers;
    drop_cache();
    drop_fixed();
    bool ok = true;
    for (int i = 0; i < fixed_count; ++i) {
        fixed[i] = make_fixed(static_cast<Fixed>(i));
        ok = ok && fixed[i] != nullptr;
    }
    return ok;
}

void responses_stop() {
    drop_cache();
    drop_fixed();
    scrape_release(&source);
}

MHD_Response* response_now(Kind kind, bool gzip) {
    return response_for(kind, gzip, take_reading());
}

MHD_Response* fixed_reply(Fixed which) {
    return fixed[which];
}

unsigned fixed_status(Fixed which) {
    return fixed_replies[which].status;
}

bool accepts_gzip(const char* value) {
    if (value == nullptr) return false;
    std::string_view v = value;
    bool any = false, gzip = false, gzip_named = false;
    while (!v.empty()) {
        std::size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        v = comma == v.npos ? std::string_view() : v.substr(comma + 1);
        std::size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
        bool zero = false;
        if (semi != item.npos) {
            std::string_view params = item.substr(semi + 1);
            std::size_t q = params.find("q=");
            if (q == params.npos) q = params.find("Q=");
            if (q != params.npos) {
                std::string_view qv = params.substr(q + 2);
                std::size_t k = 0;
                bool nonzero = false;
                while (k < qv.size() && (qv[k] == '0' || qv[k] == '.')) ++k;
                if (k < qv.size() && qv[k] >= '1' && qv[k] <= '9') nonzero = true;
                zero = !nonzero;
            }
        }
        auto is = [&](std::string_view name) {
            if (coding.size() != name.size()) return false;
            for (std::size_t i = 0; i < name.size(); ++i)
                if ((coding[i] | 0x20) != name[i]) return false;
            return true;
        };
        if (is("gzip") || is("x-gzip")) {
            gzip_named = true;
            gzip = !zero;
        } else if (coding == "*") {
            any = !zero;
        }
    }
    return gzip_named ? gzip : any;
}

#include "web_config.h"

#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

#include "tls_names.h"

namespace {

// ---- a loaded YAML document and its nodes

struct Document {
    yaml_document_t doc;
    bool loaded = false;
    ~Document() {
        if (loaded) yaml_document_delete(&doc);
    }
};

std::string_view scalar(const yaml_node_t* n) {
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

bool is_null(const yaml_node_t* n) {
    if (n == nullptr) return true;
    if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    std::string_view s = scalar(n);
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Calls each(key, value) for every pair of a mapping; returns the first message of a call
// that fails, or of a key that is no plain text or comes twice.
template <class F>
std::string for_each_pair(yaml_document_t* doc, const yaml_node_t* map, const std::string& where,
                          F&& each) {
    std::set<std::string> seen;
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
         ++p) {
        const yaml_node_t* k = yaml_document_get_node(doc, p->key);
        const yaml_node_t* v = yaml_document_get_node(doc, p->value);
        if (k == nullptr || k->type != YAML_SCALAR_NODE) return where + "a key is not a word";
        std::string key(scalar(k));
        if (!seen.insert(key).second) return where + key + ": given twice";
        std::string why = each(key, v);
        if (!why.empty()) return why;
    }
    return "";
}

std::string want_text(const yaml_node_t* v, const std::string& key, std::string* out) {
    if (v == nullptr || v->type != YAML_SCALAR_NODE || is_null(v)) return key + ": must be a text";
    *out = scalar(v);
    if (out->find('\0') != std::string::npos) return key + ": holds a NUL byte";
    return "";
}

std::string want_bool(const yaml_node_t* v, const std::string& key, bool* out) {
    std::string_view s = v != nullptr && v->type == YAML_SCALAR_NODE ? scalar(v) : "";
    if (s == "true" || s == "True" || s == "TRUE")
        *out = true;
    else if (s == "false" || s == "False" || s == "FALSE")
        *out = false;
    else
        return key + ": must be true or false";
    return "";
}

// A sequence of texts (an absent or null value is an empty one).
std::string want_list(yaml_document_t* doc, const yaml_node_t* v, const std::string& key,
                      std::vector<std::string>* out) {
    out->clear();
    if (is_null(v)) return "";
    if (v->type != YAML_SEQUENCE_NODE) return key + ": must be a list";
    for (yaml_node_item_t* i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
        std::string item;
        std::string why = want_text(yaml_document_get_node(doc, *i), key, &item);
        if (!why.empty()) return why;
        out->push_back(item);
    }
    return "";
}

// path as the file names it: a relative path is taken from the directory of the file.
std::string resolve(const std::string& config_path, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::size_t slash = config_path.rfind('/');
    return slash == std::string::npos ? path : config_path.substr(0, slash + 1) + path;
}

// ---- the sections

// TLS10 and TLS11 are taken as TLS12 for a minimum (with a warning: nothing older is ever
// negotiated) and refused for a maximum, which would leave no version to offer.
std::string read_version(const yaml_node_t* v, const std::string& key, bool minimum, int* out,
                         std::vector<std::string>* warnings) {
    std::string word;
    std::string why = want_text(v, key, &word);
    if (!why.empty()) return why;
    if (word == "TLS12") {
        *out = 12;
    } else if (word == "TLS13") {
        *out = 13;
    } else if (word == "TLS10" || word == "TLS11") {
        if (!minimum)
            return key + ": " + word +
                   " is never offered (nothing below TLS 1.2 is), so no "
                   "version would be left; TLS12 or TLS13";
        *out = 12;
        warnings->push_back(key + ": " + word +
                            " is taken as TLS12: nothing below TLS 1.2 is ever negotiated");
    } else {
        return key + ": '" + word + "' is none of TLS10, TLS11, TLS12, TLS13";
    }
    return "";
}

struct ClientAuthName {
    const char* name;
    ClientAuth mode;
};
const ClientAuthName client_auth_names[] = {
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::require_any},
    {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify},
};

std::string read_client_auth(const yaml_node_t* v, const std::string& key, TlsSettings* tls,
                             std::vector<std::string>* warnings) {
    std::string text;
    std::string why = want_text(v, key, &text);
    if (!why.empty()) return why;
    for (const ClientAuthName& n : client_auth_names)
        if (text == n.name) {
            tls->client_auth = n.mode;
            return "";
        }
    // An older name, which the exporters that share these files read as RequireAnyClientCert:
    // taken so, since a file that says it requires a certificate must never admit a client
    // without one.
    if (text == "RequireClientCert") {
        tls->client_auth = ClientAuth::require_any;
        warnings->push_back(key +
                            ": RequireClientCert is taken as RequireAnyClientCert: a client "
                            "certificate must be sent, and is not verified");
        return "";
    }
    return key + ": '" + text +
           "' is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
           "VerifyClientCertIfGiven, RequireAndVerifyClientCert";
}

// Every name of the list must pass problem, a check of tls_names.h.
std::string read_names(yaml_document_t* doc, const yaml_node_t* v, const std::string& key,
                       std::string (*problem)(const std::string&), std::vector<std::string>* out) {
    std::string why = want_list(doc, v, key, out);
    if (!why.empty()) return why;
    for (const std::string& name : *out) {
        why = problem(name);
        if (!why.empty()) return key + ": " + why;
    }
    return "";
}

std::string read_tls(yaml_document_t* doc, const yaml_node_t* map, const std::string& file,
                     TlsSettings* tls, std::vector<std::string>* warnings) {
    const std::string where = "tls_server_config.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "tls_server_config: must be a mapping";
    bool any = false;
    std::string why = for_each_pair(
        doc, map, where, [&](const std::string& k, const yaml_node_t* v) -> std::string {
            std::string key = where + k;
            any = true;
            std::string text;
            if (k == "cert_file" || k == "key_file" || k == "client_ca_file") {
                std::string bad = want_text(v, key, &text);
                if (!bad.empty()) return bad;
                if (text.empty()) return key + ": must name a file";
                std::string path = resolve(file, text);
                (k == "cert_file"  ? tls->cert_file
                 : k == "key_file" ? tls->key_file
                                   : tls->client_ca_file) = path;
                return "";
            }
            if (k == "cert" || k == "key" || k == "client_ca") {
                std::string bad = want_text(v, key, &text);
                if (!bad.empty()) return bad;
                if (text.empty()) return key + ": must hold PEM text";
                (k == "cert"  ? tls->cert_pem
                 : k == "key" ? tls->key_pem
                              : tls->client_ca_pem) = text;
                return "";
            }
            if (k == "client_auth_type") return read_client_auth(v, key, tls, warnings);
            if (k == "client_allowed_sans") return want_list(doc, v, key, &tls->allowed_sans);
            if (k == "min_version") return read_version(v, key, true, &tls->min_version, warnings);
            if (k == "max_version") return read_version(v, key, false, &tls->max_version, warnings);
            if (k == "cipher_suites")
                return read_names(doc, v, key, &cipher_suite_problem, &tls->cipher_suites);
            if (k == "curve_preferences")
                return read_names(doc, v, key, &curve_problem, &tls->curves);
            if (k == "prefer_server_cipher_suites")
                return want_bool(v, key, &tls->prefer_server_cipher_suites);
            return key + ": unknown key";
        });
    if (!why.empty()) return why;
    if (!any) return "";
    const std::pair<const std::string*, const std::string*> given[] = {
        {&tls->cert_file, &tls->cert_pem},
        {&tls->key_file, &tls->key_pem},
        {&tls->client_ca_file, &tls->client_ca_pem}};
    const char* const names[] = {"cert", "key", "client_ca"};
    for (int i = 0; i < 3; ++i)
        if (!given[i].first->empty() && !given[i].second->empty())
            return where + names[i] + ": given beside " + names[i] + "_file; give one of them";
    if (tls->cert_file.empty() && tls->cert_pem.empty()) return where + "cert_file: missing";
    if (tls->key_file.empty() && tls->key_pem.empty()) return where + "key_file: missing";
    bool verifies = tls->client_auth == ClientAuth::verify_if_given ||
                    tls->client_auth == ClientAuth::require_and_verify;
    bool ca = !tls->client_ca_file.empty() || !tls->client_ca_pem.empty();
    if (verifies && !ca)
        return where + "client_ca_file: missing, and client_auth_type verifies certificates";
    if (ca && tls->client_auth == ClientAuth::none)
        return where + "client_ca_file: given, but client_auth_type asks for no certificate";
    if (!tls->allowed_sans.empty() && tls->client_auth != ClientAuth::require_any &&
        tls->client_auth != ClientAuth::require_and_verify)
        return where +
               "client_allowed_sans: needs client_auth_type RequireAnyClientCert or "
               "RequireAndVerifyClientCert, since the others let a client in without a "
               "certificate to match";
    if (tls->min_version > tls->max_version) return where + "min_version: above max_version";
    why = set_tls_priority(tls);
    if (!why.empty()) return why;
    tls->enabled = true;
    return "";
}

std::string read_users(yaml_document_t* doc, const yaml_node_t* map, WebConfig* out) {
    const std::string where = "basic_auth_users.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "basic_auth_users: must be a mapping";
    return for_each_pair(doc, map, where, [&](const std::string& user, const yaml_node_t* v) {
        std::string key = where + user, hash;
        std::string why = want_text(v, key, &hash);
        if (!why.empty()) return why;
        if (user.empty() || user.find(':') != std::string::npos)
            return key + ": a user name holds no ':' and is not empty";
        if (!is_bcrypt_hash(hash)) return key + ": not a bcrypt hash ($2y$...)";
        out->users.emplace_back(user, hash);
        return std::string();
    });
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr)
            return false;
    return true;
}

// Headers the exporter sets itself, for the protocol or for the board's safety.
bool reserved_header(std::string_view name) {
    static const char* const own[] = {"content-type",
                                      "content-length",
                                      "content-encoding",
                                      "transfer-encoding",
                                      "connection",
                                      "date",
                                      "vary",
                                      "cache-control",
                                      "allow",
                                      "retry-after",
                                      "www-authenticate",
                                      "referrer-policy",
                                      "keep-alive",
                                      "upgrade"};
    for (const char* o : own) {
        std::string_view s = o;
        if (s.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < s.size(); ++i) same = same && (name[i] | 0x20) == s[i];
        if (same) return true;
    }
    return false;
}

bool same_name(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != lower[i]) return false;
    return true;
}

// One header of http_server_config.headers, added to *headers unless it is blank (which
// leaves it unset) or one that the exporter sends the same already.
std::string read_header(const std::string& name, const yaml_node_t* v, const std::string& key,
                        std::vector<std::pair<std::string, std::string>>* headers) {
    if (!is_token(name)) return key + ": not a header name";
    if (reserved_header(name)) return key + ": set by the exporter itself";
    std::string value;
    if (is_null(v)) return "";
    std::string why = want_text(v, key, &value);
    if (!why.empty()) return why;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return key + ": a control character in the value";
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    if (value.empty()) return "";
    // Every answer carries nosniff; any other value would let a browser guess a body's type.
    if (same_name(name, "x-content-type-options")) {
        if (same_name(value, "nosniff")) return "";
        return key + ": '" + value +
               "' would let browsers guess content types; the exporter sends nosniff, the "
               "only value accepted";
    }
    // Sent on every answer as given. The board keeps its own policy beside it: a browser
    // enforces both, so the one given can only restrict the board further.
    headers->emplace_back(name, value);
    return "";
}

std::string read_http(yaml_document_t* doc, const yaml_node_t* map, WebConfig* out) {
    const std::string where = "http_server_config.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "http_server_config: must be a mapping";
    return for_each_pair(
        doc, map, where, [&](const std::string& k, const yaml_node_t* v) -> std::string {
            std::string key = where + k;
            if (k == "http2") {
                bool unused;
                return want_bool(v, key, &unused);
            }
            if (k == "basic_auth_without_tls")
                return want_bool(v, key, &out->basic_auth_without_tls);
            if (k != "headers") return key + ": unknown key";
            if (is_null(v)) return "";
            if (v->type != YAML_MAPPING_NODE) return key + ": must be a mapping";
            return for_each_pair(doc, v, key + ".",
                                 [&](const std::string& name, const yaml_node_t* hv) {
                                     return read_header(name, hv, key + "." + name, &out->headers);
                                 });
        });
}

// A duration of the format: "0", or units from years to milliseconds in that order, each an
// integer (1h30m, 500ms). Sets *ms; false when the text is none.
bool parse_duration(std::string_view s, double* ms) {
    if (s == "0") {
        *ms = 0;
        return true;
    }
    static const std::pair<std::string_view, double> units[] = {
        {"y", 365 * 86400e3}, {"w", 7 * 86400e3}, {"d", 86400e3}, {"h", 3600e3},
        {"m", 60e3},          {"s", 1e3},         {"ms", 1}};
    double total = 0;
    std::size_t next_unit = 0;
    bool any = false;
    while (!s.empty()) {
        std::size_t digits = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
        if (digits == 0 || digits > 15) return false;
        double n = std::stod(std::string(s.substr(0, digits)));
        s.remove_prefix(digits);
        std::size_t len = s.size() >= 2 && s.substr(0, 2) == "ms" ? 2 : 1;
        if (s.empty()) return false;
        std::size_t u = next_unit;
        while (u < std::size(units) && units[u].first != s.substr(0, len)) ++u;
        if (u == std::size(units)) return false;
        total += n * units[u].second;
        next_unit = u + 1;
        s.remove_prefix(len);
        any = true;
    }
    *ms = total;
    return any;
}

// Only a rate limit that is off: one over all requests would let any client spend the
// scraper's share, where the exporter holds each client to its own limits instead.
std::string read_rate_limit(yaml_document_t* doc, const yaml_node_t* map) {
    const std::string where = "rate_limit.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "rate_limit: must be a mapping";
    return for_each_pair(
        doc, map, where, [&](const std::string& k, const yaml_node_t* v) -> std::string {
            std::string key = where + k, text;
            if (k != "interval" && k != "burst") return key + ": unknown key";
            std::string why = want_text(v, key, &text);
            if (!why.empty()) return why;
            if (k == "burst") {
                bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
                return digits ? "" : key + ": must be a whole number";
            }
            double ms;
            if (!parse_duration(text, &ms)) return key + ": '" + text + "' is no duration";
            if (ms != 0)
                return key +
                       ": a rate limit over all requests is not offered, since any client "
                       "could spend the scraper's share of it; the exporter limits each "
                       "client's connections and time instead (interval 0 turns it off)";
            return "";
        });
}

std::string read_document(yaml_document_t* doc, const std::string& file, WebConfig* out,
                          bool plain_basic_auth) {
    const yaml_node_t* root = yaml_document_get_root_node(doc);
    if (is_null(root)) return "";  // an empty file: no setting
    if (root->type != YAML_MAPPING_NODE) return "the file is not a mapping of keys";
    std::string why = for_each_pair(
        doc, root, "", [&](const std::string& k, const yaml_node_t* v) -> std::string {
            if (k == "tls_server_config") return read_tls(doc, v, file, &out->tls, &out->warnings);
            if (k == "basic_auth_users") return read_users(doc, v, out);
            if (k == "http_server_config") return read_http(doc, v, out);
            if (k == "rate_limit") return read_rate_limit(doc, v);
            if (k == "auth_excluded_paths") {
                std::string bad = want_list(doc, v, k, &out->auth_excluded_paths);
                if (!bad.empty()) return bad;
                for (const std::string& path : out->auth_excluded_paths)
                    if (path.empty() || path[0] != '/') return k + ": '" + path + "' is no path";
                return "";
            }
            return k + ": unknown key";
        });
    if (!why.empty()) return why;
    if (!out->users.empty() && !out->tls.enabled && !out->basic_auth_without_tls &&
        !plain_basic_auth)
        return "basic_auth_users: without tls_server_config the passwords cross the network "
               "in clear (--web.basic-auth-without-tls allows it)";
    return "";
}

}  // namespace

bool is_bcrypt_hash(const std::string& h) {
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < h.size(); ++i) {
        char c = h[i];
        bool ok = c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                  (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

std::string read_web_config(const std::string& path, WebConfig* out, bool plain_basic_auth) {
    *out = WebConfig();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return path + ": " + std::strerror(errno);
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return path + ": out of memory";
    yaml_parser_set_input_file(&parser, f.get());
    Document d;
    d.loaded = yaml_parser_load(&parser, &d.doc) != 0;
    std::string why;
    if (!d.loaded) {
        char where[64];
        std::snprintf(where, sizeof where, " at line %zu",
                      static_cast<std::size_t>(parser.problem_mark.line + 1));
        why = path + ": not YAML: " + (parser.problem != nullptr ? parser.problem : "unreadable") +
              where;
    }
    yaml_parser_delete(&parser);
    if (!why.empty()) return why;
    why = read_document(&d.doc, path, out, plain_basic_auth);
    if (!why.empty()) *out = WebConfig();
    return why;
}

/*
 * Reads the web configuration's YAML into a WebConfig and stops at the first fault with a message.
 * read_web_config parses the file into a document tree and gives it to read_document, which passes
 * each top-level section to its own reader; these walk their mappings with for_each_pair. The
 * readers return "" for success or the message, and a failure clears whatever earlier sections had
 * stored. The nodes belong to the document, so what is kept is copied into strings.
 */
#include "web_config.h"

#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace {

// ---- a loaded YAML document and its nodes

struct Document {
    yaml_document_t doc;
    // Set only after a successful load: a failed one leaves no document to delete.
    bool loaded = false;
    ~Document() {
        if (loaded) yaml_document_delete(&doc);
    }
};

// The node must be a scalar. The view points into the document and takes its length from the node,
// so an embedded NUL does not cut it short.
std::string_view scalar(const yaml_node_t* n) {
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

bool is_null(const yaml_node_t* n) {
    if (n == nullptr) return true;
    // Only an unquoted word can be null: key: null is null, while key: "null" and key: "" are
    // texts.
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
    // The parser keeps repeated keys as separate pairs, so repeats are caught here, before each is
    // called; a second value never overwrites the first. where is the prefix of the messages with
    // its dot: "tls_server_config." and cert_file give "tls_server_config.cert_file: given twice".
    std::set<std::string> seen;
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
         ++p) {
        // Pairs hold node numbers, not pointers, so both halves are looked up in the document.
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
    // A quoted empty text passes, so a caller that needs content must test for it; an unquoted
    // number passes as its digits.
    if (v == nullptr || v->type != YAML_SCALAR_NODE || is_null(v)) return key + ": must be a text";
    *out = scalar(v);
    // A double-quoted YAML text can spell a NUL as \0, and a C function given the string would
    // stop there.
    if (out->find('\0') != std::string::npos) return key + ": holds a NUL byte";
    return "";
}

std::string want_bool(const yaml_node_t* v, const std::string& key, bool* out) {
    // A missing node, a list or a mapping becomes "", which matches neither word and so gets the
    // message. Quoting is not looked at: "true" in quotes counts as true.
    std::string_view s = v != nullptr && v->type == YAML_SCALAR_NODE ? scalar(v) : "";
    if (s == "true" || s == "True" || s == "TRUE")
        *out = true;
    else if (s == "false" || s == "False" || s == "FALSE")
        *out = false;
    else
        return key + ": must be true or false";
    return "";
}

// path as the file names it: a relative path is taken from the directory of the file.
std::string resolve(const std::string& config_path, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::size_t slash = config_path.rfind('/');
    // The slash is kept: /etc/exporter/web.yml and cert.pem give /etc/exporter/cert.pem. A
    // configuration path without a slash leaves cert.pem relative to the working directory.
    return slash == std::string::npos ? path : config_path.substr(0, slash + 1) + path;
}

// ---- the sections

std::string read_version(const yaml_node_t* v, const std::string& key, int* out) {
    // Versions become the numbers 12 and 13, so that read_tls can compare the two ends and
    // priority_for can test the range. *out keeps its earlier value on failure.
    std::string word;
    std::string why = want_text(v, key, &word);
    if (!why.empty()) return why;
    if (word == "TLS12")
        *out = 12;
    else if (word == "TLS13")
        *out = 13;
    else if (word == "TLS10" || word == "TLS11")
        return key + ": " + word + " is not offered; TLS12 or TLS13";
    else
        return key + ": '" + word + "' is not TLS12 or TLS13";
    return "";
}

std::string read_tls(yaml_document_t* doc, const yaml_node_t* map, const std::string& file,
                     TlsSettings* tls) {
    const std::string where = "tls_server_config.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "tls_server_config: must be a mapping";
    // Tells an empty mapping from one with settings: the former leaves TLS off like an absent
    // section, while a single key makes the certificate and key files obligatory.
    bool any = false;
    std::string why = for_each_pair(
        doc, map, where, [&](const std::string& k, const yaml_node_t* v) -> std::string {
            std::string key = where + k;
            any = true;
            std::string text;
            if (k == "cert_file" || k == "key_file" || k == "client_ca_file") {
                std::string bad = want_text(v, key, &text);
                if (!bad.empty()) return bad;
                // want_text lets a quoted empty text through, and resolve would return it
                // unchanged.
                if (text.empty()) return key + ": must name a file";
                std::string path = resolve(file, text);
                (k == "cert_file"  ? tls->cert_file
                 : k == "key_file" ? tls->key_file
                                   : tls->client_ca_file) = path;
                return "";
            }
            if (k == "client_auth_type") {
                std::string bad = want_text(v, key, &text);
                if (!bad.empty()) return bad;
                if (text == "NoClientCert")
                    tls->client_auth = ClientAuth::none;
                else if (text == "RequireAnyClientCert")
                    tls->client_auth = ClientAuth::require_any;
                else if (text == "VerifyClientCertIfGiven")
                    tls->client_auth = ClientAuth::verify_if_given;
                else if (text == "RequireAndVerifyClientCert")
                    tls->client_auth = ClientAuth::require_and_verify;
                else
                    return key + ": '" + text +
                           "' is none of NoClientCert, RequireAnyClientCert, "
                           "VerifyClientCertIfGiven, RequireAndVerifyClientCert";
                return "";
            }
            if (k == "min_version") return read_version(v, key, &tls->min_version);
            if (k == "max_version") return read_version(v, key, &tls->max_version);
            return key + ": unknown key";
        });
    if (!why.empty()) return why;
    if (!any) return "";
    // Rules that join several keys wait until the walk is over, because the keys may come in any
    // order.
    if (tls->cert_file.empty()) return where + "cert_file: missing";
    if (tls->key_file.empty()) return where + "key_file: missing";
    bool verifies = tls->client_auth == ClientAuth::verify_if_given ||
                    tls->client_auth == ClientAuth::require_and_verify;
    if (verifies && tls->client_ca_file.empty())
        return where + "client_ca_file: missing, and client_auth_type verifies certificates";
    // Refused because the CAs would never be used: with none, clients are not asked for a
    // certificate.
    if (!tls->client_ca_file.empty() && tls->client_auth == ClientAuth::none)
        return where + "client_ca_file: given, but client_auth_type asks for no certificate";
    // A minimum of 13 with a maximum of 12 would make priority_for add no version at all.
    if (tls->min_version > tls->max_version) return where + "min_version: above max_version";
    // Set last, once all the checks have passed; read_document and load_web_setup go by this flag,
    // not by the file names.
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
        // Basic authentication sends user:password and splits at the first colon, so a name
        // containing one could never match.
        if (user.empty() || user.find(':') != std::string::npos)
            return key + ": a user name holds no ':' and is not empty";
        if (!is_bcrypt_hash(hash)) return key + ": not a bcrypt hash ($2y$...)";
        out->users.emplace_back(user, hash);
        // An explicit string, since the lambda's return type is deduced and its other returns are
        // strings.
        return std::string();
    });
}

// Accepts an HTTP token, that is visible ASCII without separators: X-Frame-Options passes, "X
// Frame" fails on the space and "X:Y" on the colon. The range test comes before strchr, which
// would find a NUL at the end of its list.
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
                                      "x-content-type-options",
                                      "content-security-policy",
                                      "referrer-policy",
                                      "keep-alive",
                                      "upgrade"};
    for (const char* o : own) {
        std::string_view s = o;
        // Equal lengths keep name[i] within bounds in the loop below.
        if (s.size() != name.size()) continue;
        bool same = true;
        // Setting bit 0x20 lowers an ASCII letter, 'C' (0x43) to 'c' (0x63), and leaves '-' (0x2D)
        // as it is, so entries in own must be in lower case. The name must have passed is_token
        // first: a carriage return (0x0D) would otherwise compare equal to '-'.
        for (std::size_t i = 0; i < s.size(); ++i) same = same && (name[i] | 0x20) == s[i];
        if (same) return true;
    }
    return false;
}

std::string read_http(yaml_document_t* doc, const yaml_node_t* map, WebConfig* out) {
    const std::string where = "http_server_config.";
    if (is_null(map)) return "";
    if (map->type != YAML_MAPPING_NODE) return "http_server_config: must be a mapping";
    return for_each_pair(
        doc, map, where, [&](const std::string& k, const yaml_node_t* v) -> std::string {
            std::string key = where + k;
            if (k == "http2") {
                // http2 is accepted as a key and must be a boolean, but its value changes nothing.
                bool unused;
                return want_bool(v, key, &unused);
            }
            if (k == "basic_auth_without_tls")
                return want_bool(v, key, &out->basic_auth_without_tls);
            if (k != "headers") return key + ": unknown key";
            // A headers key with nothing after it means no extra headers, not an error.
            if (is_null(v)) return "";
            if (v->type != YAML_MAPPING_NODE) return key + ": must be a mapping";
            // The nested walk extends the prefix, so a message names the full path, such as
            // http_server_config.headers.X-Frame-Options.
            return for_each_pair(
                doc, v, key + ".",
                [&](const std::string& name, const yaml_node_t* hv) -> std::string {
                    std::string hkey = key + "." + name, value;
                    // This test must precede reserved_header, whose comparison relies on it.
                    if (!is_token(name)) return hkey + ": not a header name";
                    if (reserved_header(name)) return hkey + ": set by the exporter itself";
                    std::string why = want_text(hv, hkey, &value);
                    if (!why.empty()) return why;
                    // A carriage return or line feed in a value could end the header and start
                    // another in every response. Tab is allowed, and so are bytes from 0x80 up.
                    for (unsigned char c : value)
                        if ((c < 0x20 && c != '\t') || c == 0x7F)
                            return hkey + ": a control character in the value";
                    out->headers.emplace_back(name, value);
                    return "";
                });
        });
}

std::string read_document(yaml_document_t* doc, const std::string& file, WebConfig* out) {
    const yaml_node_t* root = yaml_document_get_root_node(doc);
    if (is_null(root)) return "";  // an empty file: no setting
    if (root->type != YAML_MAPPING_NODE) return "the file is not a mapping of keys";
    std::string why = for_each_pair(doc, root, "",
                                    [&](const std::string& k, const yaml_node_t* v) -> std::string {
                                        if (k == "tls_server_config")
                                            return read_tls(doc, v, file, &out->tls);
                                        if (k == "basic_auth_users") return read_users(doc, v, out);
                                        if (k == "http_server_config")
                                            return read_http(doc, v, out);
                                        return k + ": unknown key";
                                    });
    if (!why.empty()) return why;
    // Checked after the walk because it joins three sections in whatever order they come. An empty
    // tls_server_config does not count as TLS here, since it leaves enabled unset.
    if (!out->users.empty() && !out->tls.enabled && !out->basic_auth_without_tls)
        return "basic_auth_users: without tls_server_config the passwords cross the network "
               "in clear (http_server_config.basic_auth_without_tls: true allows it)";
    return "";
}

}  // namespace

bool is_bcrypt_hash(const std::string& h) {
    // The length is tested first, so the fixed positions below exist. The layout is a 7-character
    // head such as $2y$10$ followed by 53 characters of salt and hash, 60 in all; h[2] is left to
    // the next line.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    // bcrypt defines costs from 4 to 31, each step doubling the work; "10" reads as 1 * 10 + 0 =
    // 10.
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < h.size(); ++i) {
        char c = h[i];
        // These 64 characters are bcrypt's own base64 alphabet, which has '.' where the usual one
        // has '+' and uses no '=' padding.
        bool ok = c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                  (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

std::string read_web_config(const std::string& path, WebConfig* out) {
    *out = WebConfig();
    // Closes the file on every return. It is declared before the document and must stay open while
    // the parser reads from it.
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
    // The message above is built first because deleting the parser wipes its problem fields. The
    // loaded document does not depend on the parser and stays valid for read_document.
    yaml_parser_delete(&parser);
    if (!why.empty()) return why;
    why = read_document(&d.doc, path, out);
    // Sections read before the fault have already stored their values; clearing them keeps a
    // half-read configuration from the caller.
    if (!why.empty()) *out = WebConfig();
    return why;
}

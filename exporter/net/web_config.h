// The exporters' web configuration file (--web.config.file): TLS, basic authentication and
// extra response headers. A YAML mapping of these keys, every one optional:
//   tls_server_config: cert_file, key_file, client_ca_file (or cert, key, client_ca: the
//                      PEM text itself), client_auth_type, client_allowed_sans,
//                      min_version, max_version, cipher_suites, prefer_server_cipher_suites,
//                      curve_preferences
//   basic_auth_users:  user: bcrypt hash
//   auth_excluded_paths: paths served without authentication
//   http_server_config: headers (name: value), http2 (a boolean, accepted and unused: the
//                      exporter speaks HTTP/1.1), basic_auth_without_tls (a boolean)
//   rate_limit:        interval and burst; only a disabled one (interval 0)
// Any other key, any value of the wrong kind, and a setting the exporter cannot honour make
// the whole file invalid. A setting taken in a form of the exporter's own (TLS10 as TLS12) is
// accepted with a warning line.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class ClientAuth { none, request, require_any, verify_if_given, require_and_verify };

struct TlsSettings {
    bool enabled = false;  // a certificate and key given
    // Paths as resolved against the file's directory, or the PEM text given in the file.
    std::string cert_file, key_file, client_ca_file;
    std::string cert_pem, key_pem, client_ca_pem;
    ClientAuth client_auth = ClientAuth::none;
    // A client certificate must carry one of these subject alternative names (DNS, e-mail,
    // URI or IP address, matched exactly); empty: any.
    std::vector<std::string> allowed_sans;
    int min_version = 12, max_version = 13;  // TLS 1.x offered: 12 or 13
    std::vector<std::string> cipher_suites;  // IANA names, as listed; empty: GnuTLS's own
    std::vector<std::string> curves;         // the format's curve names, as listed
    bool prefer_server_cipher_suites = true;
    std::string priority;  // the GnuTLS priority string all of the above come to
};

struct WebConfig {
    TlsSettings tls;
    std::vector<std::pair<std::string, std::string>> users;    // name, bcrypt hash
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::vector<std::string> auth_excluded_paths;
    // Basic authentication over plain HTTP, which sends passwords in clear, asked for on
    // purpose (by the file's key; the command line's flag is the other way).
    bool basic_auth_without_tls = false;
    std::vector<std::string> warnings;  // lines for the log, each naming its key
};

// Reads and checks the file at path into *out. Returns "" when it is valid, else one line
// that names the offending key ("tls_server_config.max_version: ...") or the file's fault.
// plain_basic_auth: the command line allows basic authentication without TLS. Files the
// settings name are resolved here but read by their users (tls.cpp).
std::string read_web_config(const std::string& path, WebConfig* out, bool plain_basic_auth = false);

// Whether hash has the form of a bcrypt hash ($2a$, $2b$ or $2y$, a cost of 04 to 31, 53
// characters of salt and digest).
bool is_bcrypt_hash(const std::string& hash);

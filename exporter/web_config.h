// The exporters' web configuration file (--web.config.file): TLS, basic authentication and
// extra response headers. A YAML mapping of these keys, every one optional:
//   tls_server_config: cert_file, key_file, client_auth_type, client_ca_file,
//                      min_version, max_version
//   basic_auth_users:  user: bcrypt hash
//   http_server_config: headers (name: value), http2 (a boolean, accepted and unused: the
//                      exporter speaks HTTP/1.1), basic_auth_without_tls (a boolean)
// Any other key, and any value of the wrong kind, makes the whole file invalid.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class ClientAuth { none, require_any, verify_if_given, require_and_verify };

struct TlsSettings {
    bool enabled = false;                             // cert_file and key_file given
    std::string cert_file, key_file, client_ca_file;  // paths as resolved against the file's
    ClientAuth client_auth = ClientAuth::none;        // directory
    int min_version = 12, max_version = 13;           // TLS 1.x: 12 or 13
};

struct WebConfig {
    TlsSettings tls;
    std::vector<std::pair<std::string, std::string>> users;    // name, bcrypt hash
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    // Basic authentication over plain HTTP, which sends passwords in clear, asked for on
    // purpose.
    bool basic_auth_without_tls = false;
};

// Reads and checks the file at path into *out. Returns "" when it is valid, else one line
// that names the offending key ("tls_server_config.min_version: ...") or the file's fault.
// Files the settings name are resolved here but read by their users (tls.cpp).
std::string read_web_config(const std::string& path, WebConfig* out);

// Whether hash has the form of a bcrypt hash ($2a$, $2b$ or $2y$, a cost of 04 to 31, 53
// characters of salt and digest).
bool is_bcrypt_hash(const std::string& hash);

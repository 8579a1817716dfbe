#include "tls.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool slurp(const std::string& path, std::string* out, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The PEM text given inline, else the named file's.
bool pem_of(const std::string& inline_pem, const std::string& path, std::string* out,
            std::string* why) {
    if (!inline_pem.empty()) {
        *out = inline_pem;
        return true;
    }
    return slurp(path, out, why);
}

gnutls_datum_t datum(const std::string& s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned>(s.size())};
}

bool verifies(ClientAuth a) {
    return a == ClientAuth::verify_if_given || a == ClientAuth::require_and_verify;
}

// Whether the peer's certificate chain verifies against the client CAs and its leaf may
// authenticate a TLS client: a certificate of the same CA marked for servers only (a host's
// own) is no scraper's credential. One without the extended key usage serves any purpose.
bool client_chain_verifies(gnutls_session_t session) {
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
    unsigned status = 0;
    return gnutls_certificate_verify_peers(session, &purpose, 1, &status) == 0 && status == 0;
}

// Called in the handshake once the client's certificate is in: one that does not verify
// against the client CAs for client authentication fails the handshake; none at all is left
// to the request setting.
int verify_client(gnutls_session_t session) {
    unsigned n = 0;
    if (gnutls_certificate_get_peers(session, &n) == nullptr || n == 0) return 0;
    return client_chain_verifies(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Whether one of the certificate's subject alternative names is one of allowed: DNS names,
// e-mail addresses and URIs as texts, IP addresses by their bytes.
bool carries_allowed_name(const gnutls_datum_t& der, const std::vector<std::string>& allowed) {
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    bool found = false;
    if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0) {
        for (unsigned i = 0; !found; ++i) {
            char name[1024];
            std::size_t len = sizeof name;
            int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &len, nullptr);
            if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
            if (type < 0) continue;
            for (const std::string& want : allowed) {
                if (type == GNUTLS_SAN_IPADDRESS) {
                    unsigned char bytes[16];
                    found = (len == 4 && inet_pton(AF_INET, want.c_str(), bytes) == 1 &&
                             std::memcmp(bytes, name, 4) == 0) ||
                            (len == 16 && inet_pton(AF_INET6, want.c_str(), bytes) == 1 &&
                             std::memcmp(bytes, name, 16) == 0);
                } else if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME ||
                           type == GNUTLS_SAN_URI) {
                    found = want == std::string_view(name, len);
                }
                if (found) break;
            }
        }
    }
    gnutls_x509_crt_deinit(crt);
    return found;
}

FileStamp stamp(const std::string& path) {
    FileStamp s;
    s.path = path;
    char target[PATH_MAX];
    if (realpath(path.c_str(), target) != nullptr) s.target = target;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.mtime_sec = st.st_mtim.tv_sec;
        s.mtime_nsec = st.st_mtim.tv_nsec;
    }
    return s;
}

}  // namespace

TlsState::~TlsState() {
    if (priorities != nullptr) gnutls_priority_deinit(priorities);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

std::vector<FileStamp> stamp_files(const TlsState& st) {
    std::vector<FileStamp> all;
    const TlsSettings& s = st.settings;
    for (const std::string* path : {&s.cert_file, &s.key_file, &s.client_ca_file})
        if (!path->empty()) all.push_back(stamp(*path));
    return all;
}

std::shared_ptr<TlsState> load_tls(const TlsSettings& settings, std::string* why) {
    auto st = std::make_shared<TlsState>();
    st->settings = settings;
    // Taken before the files are read: a renewal between the two is seen at the next look.
    st->files = stamp_files(*st);
    std::string problem;
    if (!pem_of(settings.cert_pem, settings.cert_file, &st->cert_pem, &problem)) {
        *why = "tls_server_config.cert_file: " + problem;
        return nullptr;
    }
    if (!pem_of(settings.key_pem, settings.key_file, &st->key_pem, &problem)) {
        *why = "tls_server_config.key_file: " + problem;
        return nullptr;
    }
    if (gnutls_certificate_allocate_credentials(&st->credentials) < 0) {
        *why = "tls_server_config: out of memory";
        return nullptr;
    }
    gnutls_datum_t cert = datum(st->cert_pem), key = datum(st->key_pem);
    int rc = gnutls_certificate_set_x509_key_mem(st->credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
        *why = "tls_server_config.cert_file, key_file: " + std::string(gnutls_strerror(rc));
        return nullptr;
    }
    if (!settings.client_ca_file.empty() || !settings.client_ca_pem.empty()) {
        std::string ca;
        if (!pem_of(settings.client_ca_pem, settings.client_ca_file, &ca, &problem)) {
            *why = "tls_server_config.client_ca_file: " + problem;
            return nullptr;
        }
        gnutls_datum_t d = datum(ca);
        rc = gnutls_certificate_set_x509_trust_mem(st->credentials, &d, GNUTLS_X509_FMT_PEM);
        if (rc <= 0) {
            *why = "tls_server_config.client_ca_file: " +
                   std::string(rc < 0 ? gnutls_strerror(rc) : "holds no certificate");
            return nullptr;
        }
    }
    if (verifies(settings.client_auth))
        gnutls_certificate_set_verify_function(st->credentials, &verify_client);
    if (gnutls_priority_init(&st->priorities, settings.priority.c_str(), nullptr) < 0) {
        *why = "tls_server_config: the protocol versions are not offered here";
        return nullptr;
    }
    return st;
}

std::shared_ptr<TlsState> renewed_tls(const TlsState& current, double now, TlsWatch* watch,
                                      std::string* why) {
    if (now - watch->last_look < 1.0) return nullptr;
    watch->last_look = now;
    std::vector<FileStamp> files = stamp_files(current);
    if (files == current.files || files == watch->failed) return nullptr;
    std::string problem;
    std::shared_ptr<TlsState> next = load_tls(current.settings, &problem);
    if (next == nullptr) {
        watch->failed = files;
        *why = problem;
        return nullptr;
    }
    watch->failed.clear();
    return next;
}

bool apply_tls(const TlsState& st, gnutls_session_t session) {
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, st.credentials) < 0) return false;
    if (gnutls_priority_set(session, st.priorities) < 0) return false;
    switch (st.settings.client_auth) {
        case ClientAuth::none:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
            break;
        case ClientAuth::request:
        case ClientAuth::verify_if_given:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
            break;
        case ClientAuth::require_any:
        case ClientAuth::require_and_verify:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
            break;
    }
    return true;
}

bool client_acceptable(const TlsState& st, gnutls_session_t session) {
    const TlsSettings& s = st.settings;
    if (!verifies(s.client_auth) && s.allowed_sans.empty()) return true;
    unsigned n = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &n);
    if (chain == nullptr || n == 0)
        return s.client_auth == ClientAuth::verify_if_given && s.allowed_sans.empty();
    if (verifies(s.client_auth) && !client_chain_verifies(session)) return false;
    return s.allowed_sans.empty() || carries_allowed_name(chain[0], s.allowed_sans);
}

bool handshake_done(gnutls_session_t session) {
    return gnutls_handshake_get_last_in(session) == GNUTLS_HANDSHAKE_FINISHED;
}

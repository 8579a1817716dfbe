#include "tls_names.h"

#include <gnutls/gnutls.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace {

// A suite of TLS 1.2 and before by its parts in GnuTLS's priority names; TLS 1.3 suites have
// none (their ciphers are not chosen by the list).
struct Suite {
    const char* name;
    std::uint16_t id;
    const char *kx, *cipher, *mac;
};
const Suite suites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f, "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c, "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d, "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, "ECDHE-RSA", "CHACHA20-POLY1305",
     "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, "ECDHE-ECDSA", "CHACHA20-POLY1305",
     "AEAD"},
    // The shorter names of the same two suites.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8, "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9, "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_AES_128_GCM_SHA256", 0x1301, nullptr, nullptr, nullptr},
    {"TLS_AES_256_GCM_SHA384", 0x1302, nullptr, nullptr, nullptr},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, nullptr, nullptr, nullptr},
};

// Named suites that are broken or weak (RC4, 3DES, CBC with SHA-256 MACs): never offered.
const char* const insecure_suites[] = {
    "TLS_RSA_WITH_RC4_128_SHA",
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
};

struct Curve {
    const char* name;
    const char* group;  // GnuTLS's, or null: not offered by this TLS library
};
const Curve curves[] = {
    {"CurveP256", "SECP256R1"},      {"CurveP384", "SECP384R1"},
    {"CurveP521", "SECP521R1"},      {"X25519", "X25519"},
    {"X25519MLKEM768", nullptr},     {"SecP256r1MLKEM768", nullptr},
    {"SecP384r1MLKEM1024", nullptr}, {"X25519Kyber768Draft00", nullptr},
};

const Suite* suite_named(std::string_view name) {
    for (const Suite& s : suites)
        if (name == s.name) return &s;
    return nullptr;
}

const char* suite_name(std::uint16_t id) {
    for (const Suite& s : suites)
        if (s.id == id) return s.name;
    return "an unnamed suite";
}

void add_once(std::vector<std::string>* list, const char* item) {
    for (const std::string& have : *list)
        if (have == item) return;
    list->emplace_back(item);
}

// The suites of TLS 1.2 and before that the priority string enables, by IANA number; false
// when GnuTLS refuses the string (*why set).
bool enabled_suites(const std::string& priority, std::set<std::uint16_t>* out, std::string* why) {
    gnutls_priority_t p;
    const char* at = nullptr;
    int rc = gnutls_priority_init(&p, priority.c_str(), &at);
    if (rc < 0) {
        *why = std::string(gnutls_strerror(rc)) + " at '" + (at != nullptr ? at : "") + "'";
        return false;
    }
    for (unsigned i = 0;; ++i) {
        unsigned index;
        rc = gnutls_priority_get_cipher_suite_index(p, i, &index);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (rc < 0) continue;
        unsigned char id[2];
        gnutls_protocol_t min_version;
        if (gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, &min_version) ==
                nullptr ||
            min_version == GNUTLS_TLS1_3)
            continue;
        out->insert(static_cast<std::uint16_t>(id[0] << 8 | id[1]));
    }
    gnutls_priority_deinit(p);
    return true;
}

}  // namespace

std::string cipher_suite_problem(const std::string& name) {
    if (suite_named(name) != nullptr) return "";
    for (const char* weak : insecure_suites)
        if (name == weak)
            return name + " is insecure (RC4, 3DES or CBC with SHA-256) and never offered";
    return "'" + name + "' is no cipher suite name (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ...)";
}

std::string curve_problem(const std::string& name) {
    for (const Curve& c : curves)
        if (name == c.name)
            return c.group != nullptr ? ""
                                      : name +
                                            " is not offered by this build's TLS library "
                                            "(CurveP256, CurveP384, CurveP521, X25519 are)";
    return "'" + name + "' is none of CurveP256, CurveP384, CurveP521, X25519";
}

std::string set_tls_priority(TlsSettings* s) {
    const std::string where = "tls_server_config.";
    std::string p = "NORMAL";
    if (s->prefer_server_cipher_suites) p += ":%SERVER_PRECEDENCE";
    p += ":-VERS-ALL";
    if (s->max_version >= 13) p += ":+VERS-TLS1.3";
    if (s->min_version <= 12) p += ":+VERS-TLS1.2";
    // The list chooses the suites of TLS 1.2, which GnuTLS makes of key exchanges, ciphers and
    // MACs; TLS 1.3 keeps the listed ciphers' suites of its own.
    std::set<std::uint16_t> listed;
    if (!s->cipher_suites.empty() && s->min_version <= 12) {
        std::vector<std::string> kx, cipher, mac;
        for (const std::string& name : s->cipher_suites) {
            const Suite* suite = suite_named(name);
            if (suite == nullptr || suite->kx == nullptr) continue;
            listed.insert(suite->id);
            add_once(&kx, suite->kx);
            add_once(&cipher, suite->cipher);
            add_once(&mac, suite->mac);
        }
        if (listed.empty())
            return where +
                   "cipher_suites: lists no suite of TLS 1.2 (the TLS 1.3 suites are "
                   "not chosen by the list), so TLS 1.2 could not be offered; set "
                   "min_version: TLS13 or list one";
        bool aead = false;
        for (const std::string& m : mac) aead = aead || m == "AEAD";
        if (s->max_version >= 13 && !aead)
            return where +
                   "cipher_suites: lists no AES-GCM or ChaCha20-Poly1305 suite, whose "
                   "ciphers TLS 1.3 needs here; list one or set max_version: TLS12";
        p += ":-KX-ALL";
        for (const std::string& k : kx) p += ":+" + k;
        p += ":-CIPHER-ALL";
        for (const std::string& c : cipher) p += ":+" + c;
        p += ":-MAC-ALL";
        for (const std::string& m : mac) p += ":+" + m;
    }
    if (!s->curves.empty()) {
        p += ":-GROUP-ALL";
        for (const std::string& name : s->curves)
            for (const Curve& c : curves)
                if (name == c.name && c.group != nullptr) p += std::string(":+GROUP-") + c.group;
    }
    std::set<std::uint16_t> enabled;
    std::string why;
    if (!enabled_suites(p, &enabled, &why))
        return where.substr(0, where.size() - 1) + ": GnuTLS refuses the priorities " + p + ": " +
               why;
    if (!listed.empty()) {
        for (std::uint16_t id : enabled)
            if (listed.count(id) == 0)
                return where +
                       "cipher_suites: GnuTLS offers every combination of the listed "
                       "suites' key exchanges and ciphers, so this list would also "
                       "offer " +
                       std::string(suite_name(id)) + "; list it too or drop a suite";
        for (std::uint16_t id : listed)
            if (enabled.count(id) == 0)
                return where + "cipher_suites: " + suite_name(id) +
                       " is not offered by this build's TLS library";
    }
    s->priority = p;
    return "";
}

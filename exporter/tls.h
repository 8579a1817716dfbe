// The exporter's TLS side, over GnuTLS: the credentials and protocol versions of one reading
// of the web configuration, applied to each new connection before its handshake, so that a
// configuration read again serves new connections while the old ones finish with theirs.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "web_config.h"

struct TlsState {
    TlsSettings settings;  // that it was loaded from
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priorities = nullptr;
    std::string cert_pem, key_pem;  // for the HTTP library's start
    TlsState() = default;
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;
    ~TlsState();
};

// Loads the certificate, key and client CAs that settings name. Null with *why naming the
// key at fault when a file cannot be read or does not hold what it should.
std::shared_ptr<TlsState> load_tls(const TlsSettings& settings, std::string* why);

// Sets session, made by the HTTP library and not yet shaken hands, to state's credentials,
// versions and request for a client certificate. False when GnuTLS refuses.
bool apply_tls(const TlsState& state, gnutls_session_t session);

// Whether the peer of a session whose handshake is done may be served: when the configuration
// verifies client certificates, one it sent must verify against the client CAs for client
// authentication (the handshake checks it already; this holds whatever a resumed session
// skipped), and with allowed names its certificate must carry one of them.
bool client_acceptable(const TlsState& state, gnutls_session_t session);

// Whether session's handshake has completed.
bool handshake_done(gnutls_session_t session);

// The exporter's TLS side, over GnuTLS: the credentials and protocol versions of one reading
// of the web configuration, applied to each new connection before its handshake, so that a
// configuration read again serves new connections while the old ones finish with theirs.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "web_config.h"

// What a path named in the configuration resolved to when it was read: a renewal that writes
// new files and moves the links to them changes the target, one that rewrites a file in place
// its inode, size or time.
struct FileStamp {
    std::string path, target;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

struct TlsState {
    TlsSettings settings;  // that it was loaded from
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priorities = nullptr;
    std::string cert_pem, key_pem;  // for the HTTP library's start
    std::vector<FileStamp> files;   // the certificate's, key's and client CAs' files
    TlsState() = default;
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;
    ~TlsState();
};

// Loads the certificate, key and client CAs that settings name. Null with *why naming the
// key at fault when a file cannot be read or does not hold what it should.
std::shared_ptr<TlsState> load_tls(const TlsSettings& settings, std::string* why);

// The files of state as they are now, for a comparison with state.files.
std::vector<FileStamp> stamp_files(const TlsState& state);

// Follows the files of the state in force for a renewal on disk, looking at them at most once
// a second, now being monotonic_seconds() (monotonic.h). When they differ from what the state
// was loaded from, the pair is loaded again: returns the new state, or null when nothing
// changed or the new files do not load, which *why then says once for each new set of files
// (the old state stays in force).
struct TlsWatch {
    double last_look = -1e9;
    std::vector<FileStamp> failed;  // the files whose loading failed last
};
std::shared_ptr<TlsState> renewed_tls(const TlsState& current, double now, TlsWatch* watch,
                                      std::string* why);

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

// The reading functions that the HTTP library and GnuTLS call, defined by the program so that
// their reads of clients pass the exporter's gates (client_reads.h); each calls the function
// it stands for, the next definition of its name. Linked into stat_exporter only.
#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "client_reads.h"

namespace {

template <typename Function>
Function next_definition(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fprintf(stderr, "stat_exporter: cannot find %s: %s\n", name, dlerror());
        std::abort();
    }
    return reinterpret_cast<Function>(f);
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static const auto next = next_definition<RecvFunction>("recv");
    return client_recv(fd, buf, len, flags, next);
}

extern "C" ssize_t gnutls_record_recv(gnutls_session_t session, void* data, size_t data_size) {
    static const auto next = next_definition<TlsRecvFunction>("gnutls_record_recv");
    return client_tls_recv(session, data, data_size, next);
}

extern "C" size_t gnutls_record_check_pending(gnutls_session_t session) {
    static const auto next = next_definition<TlsPendingFunction>("gnutls_record_check_pending");
    return client_tls_pending(session, next);
}

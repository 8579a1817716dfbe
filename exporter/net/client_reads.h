// The HTTP library's reads of its clients' bytes, taken through each connection's gate
// (request_gate.h). The library offers no hook of its own on what it reads, so the program
// defines the reading functions that the library and GnuTLS call (client_read_hooks.cpp) and
// they come here with the functions they stand for; a read of a socket the exporter does not
// account for, or from another thread than the serving one, passes through unchanged.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/types.h>

#include <cstddef>

using RecvFunction = ssize_t (*)(int, void*, std::size_t, int);
using TlsRecvFunction = ssize_t (*)(gnutls_session_t, void*, std::size_t);
using TlsPendingFunction = std::size_t (*)(gnutls_session_t);

// Marks the calling thread as the one that serves; only its reads pass the gates.
void client_reads_serving_thread();

// recv(2) for the library: a plain connection's bytes through its gate. For a TLS connection
// the bytes are records and pass unchanged, except that a first byte that cannot begin a
// TLS record but can begin an HTTP request is answered with status 400 in plain HTTP, and
// the read fails as a reset.
ssize_t client_recv(int fd, void* buf, std::size_t len, int flags, RecvFunction next);
// gnutls_record_recv for the library: a TLS connection's bytes through its gate.
ssize_t client_tls_recv(gnutls_session_t session, void* buf, std::size_t len, TlsRecvFunction next);
// gnutls_record_check_pending for the library: the bytes the gate holds count as pending.
std::size_t client_tls_pending(gnutls_session_t session, TlsPendingFunction next);

// Whether, since the last call, a TLS client went before its handshake was done: it closed or
// reset its connection, or spoke plain HTTP. The library's message about that handshake then
// tells an operator nothing to act on.
bool client_left_in_handshake();

// The answer to plain HTTP on a TLS port.
inline constexpr const char* plain_http_on_tls_answer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 48\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

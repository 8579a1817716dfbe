// A minimal HTTPS client for tests on loopback, over GnuTLS: one request per connection, the
// server's certificate not checked (curl does that where it matters), bounded in time.
#pragma once

#include <cstdint>
#include <string>

namespace tls_client {

struct Reply {
    bool handshake = false;  // the TLS handshake completed
    int status = 0;          // 0 when no status line arrived
    std::string head, body;
};

// Sends "GET target HTTP/1.1" with Host, Connection: close and the extra header lines (each
// closed by CRLF) over TLS to 127.0.0.1:port, from the loopback address source when given;
// the handshake and the reply each within bound_seconds.
Reply get(uint16_t port, const std::string& target, const std::string& headers = "",
          const char* source = nullptr, int bound_seconds = 5);

// Sends bytes as they are over TLS to 127.0.0.1:port, from the loopback address source when
// given, and returns what arrives until the server closes or bound_seconds pass ("" when the
// handshake fails; *handshake, when given, says whether it completed).
std::string exchange(uint16_t port, const std::string& bytes, const char* source = nullptr,
                     int bound_seconds = 5, bool* handshake = nullptr);

// A TLS connection from source to 127.0.0.1:port with a small receive window
// (support::small_window) that has sent request and never reads its answer; closed
// by the destructor.
class NonReader {
   public:
    NonReader(uint16_t port, const std::string& request, const char* source);
    ~NonReader();
    NonReader(const NonReader&) = delete;
    NonReader& operator=(const NonReader&) = delete;
    bool ok() const { return ok_; }
    int fd() const { return fd_; }

   private:
    int fd_ = -1;
    void* session_ = nullptr;
    void* credentials_ = nullptr;
    bool ok_ = false;
};

// The Authorization line of basic authentication, CRLF included.
std::string basic_auth(const std::string& user, const std::string& password);

}  // namespace tls_client

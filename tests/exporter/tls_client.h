// A minimal HTTPS client for tests on loopback, over GnuTLS: one request per connection, the
// server's certificate not checked (curl does that where it matters), bounded in time.
#pragma once

#include <cstdint>
#include <string>

namespace tc {

struct Reply {
    bool handshake = false;  // the TLS handshake completed
    int status = 0;          // 0 when no status line arrived
    std::string head, body;
};

// Sends "GET target HTTP/1.1" with Host, Connection: close and the extra header lines (each
// closed by CRLF) over TLS to 127.0.0.1:port, from the loopback address source when given;
// reads the reply within a bound of a few seconds.
Reply get(uint16_t port, const std::string& target, const std::string& headers = "",
          const char* source = nullptr);

// The Authorization line of basic authentication, CRLF included.
std::string basic_auth(const std::string& user, const std::string& password);

}  // namespace tc

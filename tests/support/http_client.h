// A minimal HTTP/1.0 client for tests on loopback: one request per connection, read until the
// server closes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace http_client {

// bytes in base64 (RFC 4648, with padding), as an Authorization header carries credentials.
std::string base64(const std::string& bytes);

struct Reply {
    bool ok = false;  // a status line arrived
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;
};

// Sends "METHOD target HTTP/1.0" with the given body (and its Content-Length when not empty)
// and extra header lines (each closed by CRLF) to 127.0.0.1:port, from the loopback address
// source when given, and reads the reply within a bound of a few seconds.
Reply request(uint16_t port, const std::string& method, const std::string& target,
              const std::string& body = "", const std::string& headers = "",
              const char* source = nullptr);

}  // namespace http_client

#include "http_client.h"

#include <algorithm>
#include <cctype>

#include "net.h"

namespace http_client {

std::string base64(const std::string& bytes) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? b64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? b64[v & 63] : '=';
    }
    return out;
}

std::string Reply::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

Reply request(uint16_t port, const std::string& method, const std::string& target,
              const std::string& body, const std::string& headers, const char* source) {
    Reply r;
    support::Fd fd(source != nullptr ? support::tcp_connect_from(source, port)
                                     : support::tcp_connect(port));
    if (fd < 0) return r;
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!support::send_bytes(fd, req)) return r;
    std::string got = support::read_for(fd, std::chrono::seconds(10), 64 << 20);
    std::size_t head_end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 && got.compare(0, 9, "HTTP/1.0 ") != 0) return r;
    if (head_end == got.npos) return r;
    r.status = std::atoi(got.c_str() + 9);
    std::size_t pos = got.find("\r\n") + 2;
    while (pos < head_end) {
        std::size_t eol = got.find("\r\n", pos);
        std::string line = got.substr(pos, eol - pos);
        pos = eol + 2;
        std::size_t colon = line.find(':');
        if (colon == line.npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == line.npos ? "" : line.substr(v);
    }
    r.body = got.substr(head_end + 4);
    r.ok = true;
    return r;
}

}  // namespace http_client

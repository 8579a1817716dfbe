#include "listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inet_address.h"

namespace {

bool parse_port(const std::string& word, unsigned* port) {
    if (word.empty() || word.size() > 5) return false;
    unsigned v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = v;
    return true;
}

std::string show(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port;
    if (sa->sa_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
        port = ntohs(s6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    port = ntohs(s4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

ListenAddress of(const sockaddr* sa, socklen_t len, bool optional) {
    ListenAddress a{};
    std::memcpy(&a.addr, sa, len);
    a.len = len;
    a.text = show(sa);
    a.optional = optional;
    if (sa->sa_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr);
    }
    return a;
}

}  // namespace

bool parse_listen(const std::string& word, std::vector<ListenAddress>* out, std::string* why) {
    std::size_t colon = word.rfind(':');
    unsigned port;
    if (colon == std::string::npos || !parse_port(word.substr(colon + 1), &port)) {
        *why = "'" + word + "' is not ADDRESS:PORT with a port from 1 to 65535";
        return false;
    }
    std::string host = word.substr(0, colon);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s6.sin6_addr) != 1) {
            *why = "'" + word + "': not an IPv6 address in brackets";
            return false;
        }
        out->push_back(of(reinterpret_cast<sockaddr*>(&s6), sizeof s6, false));
        return true;
    }
    if (host.empty() || host.find(':') != std::string::npos) {
        *why = "'" + word + "': an IPv6 address goes in brackets, [::1]:PORT";
        return false;
    }
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &s4.sin_addr) == 1) {
        out->push_back(of(reinterpret_cast<sockaddr*>(&s4), sizeof s4, false));
        return true;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    int rc = getaddrinfo(host.c_str(), word.c_str() + colon + 1, &hints, &res);
    if (rc != 0) {
        *why = "'" + word + "': " + gai_strerror(rc);
        return false;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        ListenAddress a = of(ai->ai_addr, ai->ai_addrlen, false);
        bool seen = false;
        for (const ListenAddress& o : *out) seen = seen || o.text == a.text;
        if (!seen) out->push_back(a);
    }
    freeaddrinfo(res);
    return true;
}

std::vector<ListenAddress> default_listen(unsigned port) {
    std::vector<ListenAddress> all;
    std::string why;
    parse_listen("127.0.0.1:" + std::to_string(port), &all, &why);
    parse_listen("[::1]:" + std::to_string(port), &all, &why);
    all.back().optional = true;
    return all;
}

int open_listener(const ListenAddress& a) {
    int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, v6only = a.dual_stack ? 0 : 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.addr.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool ClientKey::operator==(const ClientKey& o) const {
    return std::memcmp(bytes, o.bytes, sizeof bytes) == 0 && user == o.user;
}

bool client_on_loopback(const sockaddr* sa) {
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return false;
    sockaddr_storage ss{};
    std::memcpy(&ss, sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return is_loopback(canonical_address(ss));
}

ClientKey client_key(const sockaddr* sa) {
    ClientKey k{};
    if (sa == nullptr) return k;
    if (sa->sa_family == AF_INET) {
        k.bytes[0] = 4;
        std::memcpy(k.bytes + 1, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            k.bytes[0] = 4;
            std::memcpy(k.bytes + 1, a.s6_addr + 12, 4);
        } else {
            k.bytes[0] = 6;
            std::memcpy(k.bytes + 1, a.s6_addr, 8);
        }
    }
    return k;
}

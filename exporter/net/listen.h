// The addresses the exporter listens on: --listen words, and their sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct ListenAddress {
    std::string text;  // as messages show it: 127.0.0.1:5002, [::1]:5002
    sockaddr_storage addr;
    socklen_t len;
    bool dual_stack;  // [::]: IPv4 clients too, as ::ffff:a.b.c.d
    bool optional;    // of the default: skipped when the host has no such address
};

// Parses one --listen word: [IPV6]:PORT, IPV4:PORT or HOST:PORT (every address the name has),
// PORT from 1 to 65535, appending to *out. False, with *why, when the word is none of these.
bool parse_listen(const std::string& word, std::vector<ListenAddress>* out, std::string* why);

// The default: 127.0.0.1:port, and [::1]:port where the host has IPv6.
std::vector<ListenAddress> default_listen(unsigned port);

// A listening, non-blocking socket bound to a; -1 with errno when it cannot be made.
int open_listener(const ListenAddress& a);

// The key under which a client's connections are counted: an IPv4 address (also when it
// comes mapped into IPv6), or an IPv6 address's /64, the block one host is commonly given;
// on loopback, with the local user behind the connection, so that one local user's
// connections take nothing from another's share.
struct ClientKey {
    unsigned char bytes[9];  // family tag, then 4 or 8 bytes
    // On loopback, once looked up (connections.h): user_of(uid), or user_unknown for every
    // loopback client whose user was not found (socket_owner.h). user_none otherwise.
    std::uint32_t user = 0;
    bool operator==(const ClientKey& o) const;
};
// The key of sa's address, its user not yet looked up.
ClientKey client_key(const sockaddr* sa);
// Whether sa is a loopback address: 127.0.0.0/8 (also mapped into IPv6) or ::1.
bool client_on_loopback(const sockaddr* sa);

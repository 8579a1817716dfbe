// Internet addresses in one form for both families, as the programs key and match their
// peers: an IPv4 peer is the same peer whether it reached an IPv4 socket or a dual-stack IPv6
// one (as ::ffff:a.b.c.d).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// A peer address in one form for both families: IPv6, an IPv4 peer as ::ffff:a.b.c.d.
in6_addr canonical_address(const sockaddr_storage& address);
bool is_ipv4(const in6_addr& address);

// Whether address is a loopback address of this host: 127.0.0.0/8 (also as ::ffff:127.x) or ::1.
bool is_loopback(const in6_addr& address);

// Peer addresses as the server keys, matches and logs them. An IPv4 peer is the same peer
// whether it reached an IPv4 socket or a dual-stack IPv6 one (as ::ffff:a.b.c.d).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "inet_address.h"
#include "log.h"
#include "socket_owner.h"

// A connection's peer: its address (canonical_address) and its local user.
struct Peer {
    in6_addr address;
    std::uint32_t user = user_none;
};

// What the per-peer bounds count by: an IPv4 address by itself, an IPv6 address by its /64,
// the least that one host or site holds, and a loopback address with its local user. Two keys
// are equal exactly when they are one peer.
struct PeerKey {
    std::uint64_t high;  // IPv6: the /64 prefix; IPv4: 0
    std::uint64_t low;   // IPv6: 0; IPv4: the low 64 bits of ::ffff:a.b.c.d, never 0
    std::uint32_t user = user_none;
    bool operator==(const PeerKey&) const = default;
};
PeerKey peer_key(const in6_addr& address, std::uint32_t user = user_none);
inline PeerKey peer_key(const Peer& peer) {
    return peer_key(peer.address, peer.user);
}
std::uint32_t peer_hash(const PeerKey& key);

// Adds address in its usual text form: an IPv4 peer in dotted decimal (as inet_ntoa writes
// it), an IPv6 peer in the canonical form of RFC 5952 (lower-case hex, no leading zeros, the
// first longest run of two or more zero groups as "::"). Async-signal-safe.
void add_address(Line& line, const in6_addr& address);
// Adds key: an IPv4 address, or an IPv6 prefix as "2001:db8:1::/64", then for a local user
// " (uid N)" or " (uid unknown)".
void add_peer_key(Line& line, const PeerKey& key);

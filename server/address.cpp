#include "address.h"

#include <cstring>

namespace {

std::uint64_t big_endian64(const unsigned char* b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
    return v;
}

void add_hex(Line& line, unsigned v) {
    static constexpr char digits[] = "0123456789abcdef";
    char text[4];
    int n = 0;
    // Leading zeros are skipped until a digit is written, and shift 0 always writes one: 0x0db8
    // gives "db8", 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4)
        if (n > 0 || (v >> shift) != 0 || shift == 0) text[n++] = digits[(v >> shift) & 0xF];
    line.add(std::string_view(text, static_cast<std::size_t>(n)));
}

// Adds count 16-bit groups in hex, separated by ':', the first longest run of two or more
// zero groups written as "::".
void add_groups(Line& line, const unsigned* groups, int count) {
    // Starting best_len at 1 keeps a lone zero group from counting as a run.
    int best = -1, best_len = 1;
    for (int i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < count && groups[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    for (int i = 0; i < count; ++i) {
        if (i == best) {
            line.add("::");
            i += best_len - 1;
            continue;
        }
        // The "::" already separates the group that follows the run.
        if (i > 0 && i != best + best_len) line.add_char(':');
        add_hex(line, groups[i]);
    }
}

}  // namespace

PeerKey peer_key(const in6_addr& address, std::uint32_t user) {
    if (is_ipv4(address)) return PeerKey{0, big_endian64(address.s6_addr + 8), user};
    return PeerKey{big_endian64(address.s6_addr), 0, user};
}

std::uint32_t peer_hash(const PeerKey& key) {
    std::uint64_t h = (key.high ^ (key.low * 0x9E3779B97F4A7C15ull) ^
                       (std::uint64_t{key.user} << 40)) *
                      0xFF51AFD7ED558CCDull;
    return static_cast<std::uint32_t>(h >> 32 ^ h);
}

void add_address(Line& line, const in6_addr& address) {
    if (is_ipv4(address)) {
        in_addr v4;
        std::memcpy(&v4, address.s6_addr + 12, 4);
        add_ipv4(line, v4);
        return;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1];
    add_groups(line, groups, 8);
}

void add_peer_key(Line& line, const PeerKey& key) {
    in6_addr address{};
    std::uint64_t v = key.high != 0 || key.low == 0 ? key.high : key.low;
    int at = key.high != 0 || key.low == 0 ? 0 : 8;
    for (int i = 7; i >= 0; --i, v >>= 8) address.s6_addr[at + i] = static_cast<unsigned char>(v);
    add_address(line, address);
    if (!is_ipv4(address)) line.add("/64");
    if (key.user == user_unknown) {
        line.add(" (uid unknown)");
    } else if (key.user != user_none) {
        line.add(" (uid ");
        line.add_decimal(static_cast<long>(key.user - 1));
        line.add(")");
    }
}

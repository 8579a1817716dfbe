#include "inet_address.h"

#include <cstring>

in6_addr canonical_address(const sockaddr_storage& address) {
    in6_addr out{};
    if (address.ss_family == AF_INET6) {
        std::memcpy(&out, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, sizeof out);
    } else {
        out.s6_addr[10] = out.s6_addr[11] = 0xFF;
        std::memcpy(out.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    }
    return out;
}

bool is_ipv4(const in6_addr& address) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.s6_addr, mapped, sizeof mapped) == 0;
}

bool is_loopback(const in6_addr& address) {
    if (is_ipv4(address)) return address.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&address);
}

// Socket addresses from their text form, for the tests of the programs' own sockets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace address_text {

// The address text (IPv4 or IPv6) at port.
inline sockaddr_storage address(const char* text, uint16_t port) {
    sockaddr_storage a{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
    } else if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return a;
}

inline socklen_t length_of(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace address_text

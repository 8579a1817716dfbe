#include "ipv6_loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "net.h"

namespace support {

bool ipv6_loopback_available() {
    Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return s.fd >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace support

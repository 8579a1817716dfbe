#include "ipv6_loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "net.h"

namespace support {

bool have_ipv6_loopback() {
    Fd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    Fd client(connect_loopback(AF_INET6, ntohs(a.sin6_port)));
    return client >= 0;
}

}  // namespace support

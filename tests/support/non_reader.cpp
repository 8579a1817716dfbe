#include "non_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"

namespace support {

int non_reader(const char* source, uint16_t port, std::string_view request) {
    int s = tcp_connect_from(source, port, small_window);
    if (s >= 0 && !send_bytes(s, request)) {
        close(s);
        return -1;
    }
    return s;
}

bool answer_begun(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace support

// Clients that ask and never read their answer, so that it stays in the server: the plain
// TCP side of them (a TLS client builds on it).
#pragma once

#include <cstdint>
#include <string_view>

#include "clock.h"

namespace support {

// A TCP connection to 127.0.0.1:port from the loopback address source (such as "127.0.2.1")
// whose receive buffer is 4 KiB, set before the connect so that the window it offers is small
// from its first segment on: an answer it does not read soon fills it. -1 when it cannot
// connect. The caller owns it.
int connect_small_window(const char* source, uint16_t port);

// connect_small_window, then request sent in one write; -1 when either fails.
int non_reader(const char* source, uint16_t port, std::string_view request);

// Whether bytes have arrived on fd within timeout (poll(2) for input); none are read.
bool answer_begun(int fd, Millis timeout);

}  // namespace support

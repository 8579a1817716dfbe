// Clients that ask and never read their answer, so that it stays in the server: the plain
// TCP side of them (a TLS client builds on it).
#pragma once

#include <cstdint>
#include <string_view>

#include "clock.h"

namespace support {

// The receive buffer of a client that does not read: an answer it does not read soon fills
// the window it offers.
inline constexpr int small_window = 4096;

// A connection from the loopback address source to 127.0.0.1:port with a receive buffer of
// small_window bytes that has sent request in one write; -1 when either fails.
int non_reader(const char* source, uint16_t port, std::string_view request);

// Whether bytes have arrived on fd within timeout (poll(2) for input); none are read.
bool answer_begun(int fd, Millis timeout);

}  // namespace support

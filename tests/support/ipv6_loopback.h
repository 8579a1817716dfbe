// Whether the host has IPv6 on loopback, which a container may lack.
#pragma once

namespace support {

// Whether a TCP socket can be bound to ::1 now (on a port the system picks).
bool have_ipv6_loopback();

}  // namespace support

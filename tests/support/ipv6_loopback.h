// Whether the host has IPv6 on loopback, which a container may lack.
#pragma once

namespace support {

// Whether a TCP socket can listen on ::1 now (on a port the system picks) and be reached.
bool have_ipv6_loopback();

}  // namespace support

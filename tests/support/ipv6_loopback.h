// Whether a test's IPv6 half can run here: a container or build root may have no IPv6.
#pragma once

namespace support {

// Whether this host has IPv6 loopback: a TCP socket can be bound to ::1 now.
bool ipv6_loopback_available();

}  // namespace support

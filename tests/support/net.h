// Ports and TCP on loopback for tests and benchmarks: free ports, connections from chosen
// loopback sources, reads bounded in time, and descriptors that close themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.h"

namespace support {

// Whether port can be bound now on the wildcard address of family, with no address reuse;
// an IPv6 socket is dual-stack, as the servers' are.
bool bindable(int family, uint16_t port);

// A port that a server can bind now, as Brellix binds (both families, no address reuse),
// picked at random from 20000-31999: below the system's range for outgoing connections, so
// that no connection waiting out its close holds it. 0 with a fault when there is none.
uint16_t free_port();

// A connected TCP socket to the loopback address of family (127.0.0.1 or ::1) at port, or
// -1; with no_delay small writes go out at once (TCP_NODELAY).
int connect_loopback(int family, uint16_t port, bool no_delay = false);
// A connected TCP socket to 127.0.0.1:port, or -1.
int tcp_connect(uint16_t port);
// A TCP connection from the address source (such as "127.0.0.2" or "2001:db8::1") to the
// loopback address of its family (127.0.0.1 or ::1) at port, or -1; its local port is chosen
// at connect, so thousands of them from one source fit. With receive_buffer its receive
// buffer is that many bytes from the start (SO_RCVBUF before the connect).
int tcp_connect_from(const char* source, uint16_t port, int receive_buffer = 0);

// Writes all of bytes in one write call; true when all went out.
bool send_bytes(int fd, std::string_view bytes);
// Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
void close_with_reset(int fd);
// Reads what arrives on fd until the peer closes, max bytes arrived or the timeout passes.
std::string read_for(int fd, Millis timeout, std::size_t max = 1 << 20);
// Whether the peer has closed fd (an end or a reset); what has arrived is read and dropped,
// nothing is waited for.
bool closed_by_peer(int fd);
// Whether the peer closes fd within timeout.
bool closed_within(int fd, Millis timeout);

// A listening socket on 127.0.0.1 (port 0 picks a free one), closed by the destructor.
class Listener {
   public:
    explicit Listener(uint16_t port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Accepts one connection within the timeout; the caller owns the descriptor (-1 on timeout).
    int accept_one(Millis timeout);

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd; }
};

// Descriptors closed on scope exit, such as a crowd of connections.
struct Fds {
    std::vector<int> fds;
    Fds() = default;
    ~Fds();
    Fds(const Fds&) = delete;
    Fds& operator=(const Fds&) = delete;
};

// Threads that open nameless connections to 127.0.0.1:port without pause, one thread per
// source address (such as "127.0.0.10"), each holding its newest `hold` connections and
// closing the older ones (and its oldest whenever a connect fails). With threads > 0 there
// are that many, the sources dealt among them in turn, each thread connecting from its
// sources one after another. The destructor stops them and closes what they hold.
class NamelessFlood {
   public:
    NamelessFlood(const std::vector<std::string>& sources, uint16_t port, std::size_t hold,
                  std::size_t threads = 0);
    ~NamelessFlood();
    NamelessFlood(const NamelessFlood&) = delete;
    NamelessFlood& operator=(const NamelessFlood&) = delete;
    // Connections opened so far, by all threads.
    long opened() const { return opened_; }
    // Stops the threads and closes their connections; the destructor does it too.
    void stop();

   private:
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::vector<std::thread> threads_;
};

}  // namespace support

// The local user behind a loopback connection: the owner of the peer's own socket, as the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, what `ss -e` reads) tell it to any user,
// without privilege. The peer's socket is the TCP socket whose local end is the connection's
// remote end and whose remote end is its local end; its owner is the user whose process made
// it (the owner of its inode; a socket handed to another process keeps its maker's user).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// The local user behind a peer as the programs key their peers, so that their per-peer
// bounds separate local users as they separate hosts: user_none for a peer that is not told
// apart (not loopback), user_of(uid) for the owner found, user_unknown for a loopback peer
// whose owner was not found (one peer for all such).
inline constexpr std::uint32_t user_none = 0;
inline constexpr std::uint32_t user_unknown = ~std::uint32_t{0};
constexpr std::uint32_t user_of(std::uint32_t uid) {
    return uid + 1 == user_unknown || uid + 1 == user_none ? user_unknown : uid + 1;
}

// The process's one socket to the diagnostics, opened at start-up, and the sequence number
// of its last request. One caller at a time: not shared between threads or processes.
struct DiagSocket {
    int fd = -1;
    std::uint32_t sequence = 0;
};

// Opens it: close-on-exec, and connected to the kernel, so that no process can send into it.
// fd is -1, with errno, when the system refuses it (no netlink, or a sandbox's filter).
DiagSocket diag_socket_open();
void diag_socket_close(DiagSocket& diag);

enum class OwnerLookup {
    found,         // *uid is the owner of the peer's socket
    not_loopback,  // the peer is not in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104: not asked
    peer_gone,     // no process holds the peer's socket any more: closed (TIME_WAIT), reset
    no_reply,      // no answer to this request came at once
    bad_reply,     // an answer to this request that is cut or names another connection
    refused,       // the kernel refused the request (errno), or diag is not open
};

// What the lookup found, for a log line: "found", "not loopback", "peer gone" ...
const char* owner_lookup_text(OwnerLookup result);

// The owner of the peer's socket of the TCP connection whose local address (getsockname) and
// remote address (accept, getpeername) are given, both of one family: AF_INET, or AF_INET6
// where an IPv4 peer of a dual-stack socket is ::ffff:a.b.c.d (its own socket is then either
// family). Sets *uid only with `found`. An answer is trusted only when it is the kernel's to
// this request (its sequence number) and names exactly this connection from the peer's side
// and a socket that a process still holds; a uid the caller's user namespace cannot map is the
// overflow uid (65534). Never waits longer than a few milliseconds: the kernel answers while
// the request is sent, so an answer that is not there at once does not come.
OwnerLookup socket_owner(DiagSocket& diag, const sockaddr_storage& local,
                         const sockaddr_storage& remote, uid_t* uid);

// The same for the connected TCP socket fd, whose addresses it reads first; `refused`, with
// errno, when they cannot be read.
OwnerLookup socket_owner(DiagSocket& diag, int fd, uid_t* uid);

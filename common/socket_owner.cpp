#include "socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "inet_address.h"

namespace {

// The kernel answers an exact request inside send(2), on the sender's own thread, so its
// answer is queued before send returns, and one that is not there then was dropped (the
// receive buffer overran) and never comes. The one short wait after an empty first read only
// covers a kernel that answers later; it bounds what a missing answer costs the main loop.
constexpr int reply_wait_ms = 2;
// Reads made for one answer, past earlier requests' late answers, before giving up on it.
constexpr int reads_max = 16;
// The loopback interface's index in every network namespace. Asking on it also finds a peer
// socket bound to that interface (SO_BINDTODEVICE), which a lookup on no interface misses,
// and still finds every unbound one.
constexpr std::uint32_t loopback_index = 1;

std::uint16_t port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    return reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

// Writes a (canonical) into an inet_diag address of family: the last four bytes for AF_INET.
void put_address(__be32 out[4], const in6_addr& a, int family) {
    if (family == AF_INET)
        std::memcpy(&out[0], a.s6_addr + 12, 4);
    else
        std::memcpy(out, a.s6_addr, 16);
}

// An inet_diag address of a socket of family as one canonical form (address.h).
in6_addr address_from(const __be32 in[4], int family) {
    in6_addr a{};
    if (family == AF_INET) {
        a.s6_addr[10] = a.s6_addr[11] = 0xFF;
        std::memcpy(a.s6_addr + 12, &in[0], 4);
    } else {
        std::memcpy(a.s6_addr, in, 16);
    }
    return a;
}

// What is asked: the peer's socket, seen from its own end.
struct Wanted {
    in6_addr peer, local;                 // canonical
    std::uint16_t peer_port, local_port;  // network byte order
};

// Judges one answer to this request, of len bytes from message h on.
OwnerLookup judge(const nlmsghdr& h, const unsigned char* payload, std::size_t len,
                  const Wanted& wanted, uid_t* uid) {
    if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        if (len < sizeof e.error) return OwnerLookup::bad_reply;
        std::memcpy(&e.error, payload, sizeof e.error);
        if (e.error == -ENOENT) return OwnerLookup::peer_gone;
        if (e.error >= 0) return OwnerLookup::bad_reply;  // an acknowledgement: nothing found
        errno = -e.error;
        return OwnerLookup::refused;
    }
    inet_diag_msg m;
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || len < sizeof m) return OwnerLookup::bad_reply;
    std::memcpy(&m, payload, sizeof m);
    if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return OwnerLookup::bad_reply;
    in6_addr src = address_from(m.id.idiag_src, m.idiag_family);
    in6_addr dst = address_from(m.id.idiag_dst, m.idiag_family);
    bool same = m.id.idiag_sport == wanted.peer_port && m.id.idiag_dport == wanted.local_port &&
                std::memcmp(&src, &wanted.peer, sizeof src) == 0 &&
                std::memcmp(&dst, &wanted.local, sizeof dst) == 0;
    // With no connected socket on the tuple, the kernel's lookup falls through to a socket
    // listening on the peer's former port, whose owner is not the peer's.
    if (m.idiag_state == TCP_LISTEN) return OwnerLookup::peer_gone;
    if (!same) return OwnerLookup::bad_reply;
    // A socket closed by its process (still sending, or waiting out its close in FIN_WAIT2 or
    // TIME_WAIT) or one not yet accepted has no inode, and its uid reads 0: no process holds
    // it, no user owns it.
    if (m.idiag_inode == 0 || m.idiag_state == TCP_TIME_WAIT || m.idiag_state == TCP_SYN_RECV)
        return OwnerLookup::peer_gone;
    *uid = m.idiag_uid;
    return OwnerLookup::found;
}

// Reads answers until the one to request seq; every other one is an earlier request's.
OwnerLookup read_answer(int fd, std::uint32_t seq, const Wanted& wanted, uid_t* uid) {
    alignas(nlmsghdr) unsigned char buf[8192];
    bool waited = false;
    for (int reads = 0; reads < reads_max; ++reads) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;  // an overrun: read what is left
            if (errno != EAGAIN && errno != EWOULDBLOCK) return OwnerLookup::refused;
            if (waited) return OwnerLookup::no_reply;
            waited = true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, reply_wait_ms) < 0 && errno != EINTR) return OwnerLookup::refused;
            continue;
        }
        bool cut = static_cast<std::size_t>(n) > sizeof buf;
        std::size_t left = cut ? sizeof buf : static_cast<std::size_t>(n);
        for (const unsigned char* at = buf; left >= sizeof(nlmsghdr);) {
            nlmsghdr h;
            std::memcpy(&h, at, sizeof h);
            bool whole = h.nlmsg_len >= NLMSG_HDRLEN && h.nlmsg_len <= left;
            if (h.nlmsg_seq == seq) {
                if (!whole) return OwnerLookup::bad_reply;
                return judge(h, at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN, wanted, uid);
            }
            std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
            if (!whole || step >= left) break;
            at += step;
            left -= step;
        }
    }
    return OwnerLookup::no_reply;
}

}  // namespace

DiagSocket diag_socket_open() {
    DiagSocket diag;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return diag;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
    if (connect(fd, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return diag;
    }
    diag.fd = fd;
    return diag;
}

void diag_socket_close(DiagSocket& diag) {
    if (diag.fd >= 0) close(diag.fd);
    diag.fd = -1;
}

const char* owner_lookup_text(OwnerLookup result) {
    switch (result) {
        case OwnerLookup::found:
            return "found";
        case OwnerLookup::not_loopback:
            return "not loopback";
        case OwnerLookup::peer_gone:
            return "peer gone";
        case OwnerLookup::no_reply:
            return "no reply";
        case OwnerLookup::bad_reply:
            return "bad reply";
        case OwnerLookup::refused:
            return "refused";
    }
    return "?";
}

OwnerLookup socket_owner(DiagSocket& diag, const sockaddr_storage& local,
                         const sockaddr_storage& remote, uid_t* uid) {
    assert(remote.ss_family == AF_INET || remote.ss_family == AF_INET6);
    assert(local.ss_family == remote.ss_family);
    Wanted wanted{canonical_address(remote), canonical_address(local), port_of(remote),
                  port_of(local)};
    if (!is_loopback(wanted.peer)) return OwnerLookup::not_loopback;
    if (diag.fd < 0) return OwnerLookup::refused;
    // An IPv4 peer is asked as IPv4 even of a dual-stack socket: the kernel keeps both kinds
    // of IPv4 socket in its IPv4 table.
    int family = is_ipv4(wanted.peer) ? AF_INET : AF_INET6;
    assert(is_ipv4(wanted.local) == (family == AF_INET));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact tuple
    request.header.nlmsg_seq = ++diag.sequence;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = wanted.peer_port;
    request.body.id.idiag_dport = wanted.local_port;
    put_address(request.body.id.idiag_src, wanted.peer, family);
    put_address(request.body.id.idiag_dst, wanted.local, family);
    request.body.id.idiag_if = loopback_index;
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    ssize_t sent;
    do sent = send(diag.fd, &request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return OwnerLookup::refused;
    return read_answer(diag.fd, request.header.nlmsg_seq, wanted, uid);
}

OwnerLookup socket_owner(DiagSocket& diag, int fd, uid_t* uid) {
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
        return OwnerLookup::refused;
    if (remote.ss_family != AF_INET && remote.ss_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return OwnerLookup::refused;
    }
    return socket_owner(diag, local, remote, uid);
}

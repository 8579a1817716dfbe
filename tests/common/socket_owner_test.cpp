// The local user behind a loopback connection, as the programs ask the kernel for it: real
// connections on 127.0.0.0/8 and ::1 made by this process or by a child under another user,
// and peers that have gone.
#include "socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "address_text.h"
#include "harness.h"

using namespace support;
using namespace address_text;

namespace {

uint16_t port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// A TCP socket listening on text at a port the system picks; an IPv6 one also takes IPv4
// (dual-stack). -1 when it cannot be made.
int listen_on(const char* text) {
    sockaddr_storage a = address(text, 0);
    int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    if (s < 0 ||
        (a.ss_family == AF_INET6 &&
         setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(s, reinterpret_cast<sockaddr*>(&a), length_of(a)) != 0 || listen(s, 16) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// A TCP socket of family connected to text at port, or -1; bound first to the address source
// (at a port the system picks, which another socket may bind again: SO_REUSEADDR) and to the
// interface device when given.
int connect_to(int family, const char* text, uint16_t port, const char* source = nullptr,
               const char* device = nullptr) {
    sockaddr_storage to = address(text, port);
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (device != nullptr &&
        setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device)) != 0) {
        close(s);
        return -1;
    }
    if (source != nullptr) {
        sockaddr_storage from = address(source, 0);
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(s, reinterpret_cast<sockaddr*>(&from), length_of(from)) != 0) {
            close(s);
            return -1;
        }
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&to), length_of(to)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A connection accepted from listener within 10 s, with its addresses as the server reads
// them: local from getsockname, remote from accept.
struct Accepted {
    Fd fd;
    sockaddr_storage local{}, remote{};
};

bool accept_from(int listener, Accepted* out) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    socklen_t remote_len = sizeof out->remote, local_len = sizeof out->local;
    out->fd.fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&out->remote), &remote_len, SOCK_CLOEXEC);
    return out->fd >= 0 &&
           getsockname(out->fd, reinterpret_cast<sockaddr*>(&out->local), &local_len) == 0;
}

// The diagnostics socket of a test, closed at its end.
struct Diag {
    DiagSocket socket = diag_socket_open();
    ~Diag() { diag_socket_close(socket); }
};

// The user nobody, or -1 when the system has none.
uid_t nobody() {
    passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

// A child process that becomes user id (with that group and no others) and runs task, which
// writes what it has to tell into its descriptor; the child then waits for the destructor,
// which ends it, so that what task made (a connection) lives as long as this object. The
// child writes "E" when it cannot become the user.
class ChildAs {
   public:
    ChildAs(uid_t id, const std::function<void(int)>& task) {
        int told[2], release[2];
        if (pipe2(told, O_CLOEXEC) != 0) return;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(told[0]);
            close(told[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(told[0]);
            close(release[1]);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0 ||
                getuid() != id) {
                (void)!write(told[1], "E", 1);
                _exit(1);
            }
            task(told[1]);
            char c;
            while (read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(told[1]);
        close(release[0]);
        told_ = told[0];
        release_ = release[1];
    }
    ~ChildAs() {
        if (release_ >= 0) close(release_);
        if (told_ >= 0) close(told_);
        if (pid_ > 0 && !reap(pid_, 10s)) end_process(pid_);
    }
    ChildAs(const ChildAs&) = delete;
    ChildAs& operator=(const ChildAs&) = delete;

    // What task wrote, up to max bytes, read within 10 s.
    std::string told(std::size_t max) { return told_ >= 0 ? read_for(told_, 10s, max) : ""; }

   private:
    pid_t pid_ = -1;
    int told_ = -1;
    int release_ = -1;
};

// ---- real connections ---------------------------------------------------------------------

struct LoopbackCase {
    const char* name;
    const char* listen;            // the server's listening address
    int client_family;             // the peer's socket
    const char* connect;           // the address it connects to
    const char* source;            // its own address, or the system's choice
    const char* device = nullptr;  // the interface it is bound to, or none
};

void PrintTo(const LoopbackCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketOwnerLoopback : public testing::TestWithParam<LoopbackCase> {};

const LoopbackCase loopback_cases[] = {
    {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1", nullptr},
    {"IPv4FromAnotherLoopbackAddress", "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.9"},
    {"IPv4ToAnotherLoopbackAddress", "0.0.0.0", AF_INET, "127.0.0.5", "127.0.0.7"},
    {"IPv6", "::1", AF_INET6, "::1", nullptr},
    {"IPv4PeerOfADualStackSocket", "::", AF_INET, "127.0.0.1", nullptr},
    {"DualStackPeerOfADualStackSocket", "::", AF_INET6, "::ffff:127.0.0.1", nullptr},
    {"DualStackPeerOfAnIPv4Socket", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", nullptr},
    {"IPv6PeerOfADualStackSocket", "::", AF_INET6, "::1", nullptr},
    {"IPv4PeerBoundToTheLoopbackInterface", "127.0.0.1", AF_INET, "127.0.0.1", nullptr, "lo"},
    {"IPv6PeerBoundToTheLoopbackInterface", "::1", AF_INET6, "::1", nullptr, "lo"},
};

}  // namespace

TEST_P(SocketOwnerLoopback, OwnConnectionIsOursFoundByItsAddressesAndByItsDescriptor) {
    const LoopbackCase& c = GetParam();
    bool six = std::strchr(c.listen, ':') != nullptr || c.client_family == AF_INET6;
    if (six && !have_ipv6_loopback()) CANNOT_RUN() << "this host has no IPv6 loopback";
    Fd listener(listen_on(c.listen));
    ASSERT_GE(listener.fd, 0) << "cannot listen on " << c.listen << ": " << strerror(errno);
    Fd client(connect_to(c.client_family, c.connect, port_of(listener), c.source, c.device));
    if (client < 0 && c.device != nullptr && errno == EPERM)
        CANNOT_RUN() << "binding a socket to an interface needs privilege here";
    ASSERT_GE(client.fd, 0) << "cannot connect to " << c.connect << ": " << strerror(errno);
    Accepted conn;
    ASSERT_TRUE(accept_from(listener, &conn));
    Diag diag;
    ASSERT_GE(diag.socket.fd, 0) << "no diagnostics socket: " << strerror(errno);
    // Asked again and again on the one socket, as the server does for every connection.
    for (int i = 0; i < 100; ++i) {
        uid_t uid = 99999;
        ASSERT_EQ(owner_lookup_text(socket_owner(diag.socket, conn.local, conn.remote, &uid)),
                  std::string("found"));
        ASSERT_EQ(uid, getuid());
    }
    uid_t uid = 99999;
    EXPECT_EQ(owner_lookup_text(socket_owner(diag.socket, conn.fd, &uid)), std::string("found"));
    EXPECT_EQ(uid, getuid());
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerLoopback, testing::ValuesIn(loopback_cases),
                         [](const testing::TestParamInfo<LoopbackCase>& c) {
                             return std::string(c.param.name);
                         });

TEST(SocketOwner, ConnectionMadeByAnotherUserIsThatUsers) {
    uid_t id = nobody();
    if (geteuid() != 0 || id == static_cast<uid_t>(-1))
        CANNOT_RUN() << "needs root and a user nobody to connect as another user";
    for (const char* at : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(at);
        if (std::strchr(at, ':') != nullptr && !have_ipv6_loopback()) continue;
        Fd listener(listen_on(at));
        ASSERT_GE(listener.fd, 0) << strerror(errno);
        uint16_t port = port_of(listener);
        int family = std::strchr(at, ':') != nullptr ? AF_INET6 : AF_INET;
        ChildAs child(id, [&](int tell) {
            int s = connect_to(family, at, port);
            (void)!write(tell, s >= 0 ? "C" : "F", 1);  // s stays open until the child ends
        });
        std::string told = child.told(1);
        if (told == "E") CANNOT_RUN() << "cannot become user " << id;
        ASSERT_EQ(told, "C") << "the child as user " << id << " could not connect";
        Accepted conn;
        ASSERT_TRUE(accept_from(listener, &conn));
        Diag diag;
        uid_t uid = 99999;
        EXPECT_EQ(owner_lookup_text(socket_owner(diag.socket, conn.local, conn.remote, &uid)),
                  std::string("found"));
        EXPECT_EQ(uid, id);
    }
}

TEST(SocketOwner, UnprivilegedProcessFindsTheOwnerOfAnotherUsersPeer) {
    uid_t id = nobody();
    if (geteuid() != 0 || id == static_cast<uid_t>(-1))
        CANNOT_RUN() << "needs root and a user nobody to ask as another user";
    Fd listener(listen_on("127.0.0.1"));
    ASSERT_GE(listener.fd, 0) << strerror(errno);
    Fd client(connect_to(AF_INET, "127.0.0.1", port_of(listener)));
    ASSERT_GE(client.fd, 0) << strerror(errno);
    Accepted conn;
    ASSERT_TRUE(accept_from(listener, &conn));
    ChildAs child(id, [&](int tell) {
        DiagSocket diag = diag_socket_open();
        uid_t uid = 99999;
        OwnerLookup got = socket_owner(diag, conn.local, conn.remote, &uid);
        std::string said = std::string(owner_lookup_text(got)) + " " + std::to_string(uid);
        (void)!write(tell, said.data(), said.size());
        close(tell);
    });
    std::string told = child.told(64);
    if (told == "E") CANNOT_RUN() << "cannot become user " << id;
    EXPECT_EQ(told, "found " + std::to_string(getuid()));
}

// ---- peers that have gone -----------------------------------------------------------------

namespace {

// A connection on 127.0.0.1 whose peer is about to go, its listener kept.
struct Doomed {
    Fd listener{listen_on("127.0.0.1")};
    Fd client;
    Accepted conn;
    bool made(const char* source = nullptr) {
        if (listener < 0) return false;
        client.fd = connect_to(AF_INET, "127.0.0.1", port_of(listener), source);
        return client >= 0 && accept_from(listener, &conn);
    }
};

OwnerLookup owner_of(Doomed& d, uid_t* uid) {
    Diag diag;
    return socket_owner(diag.socket, d.conn.local, d.conn.remote, uid);
}

}  // namespace

TEST(SocketOwnerPeerGone, ClosedPeerIsNoOnesNeitherWaitingOutItsCloseNorWithDataUnsent) {
    // Closed at once: its socket waits out the close; no process holds it.
    Doomed closed;
    ASSERT_TRUE(closed.made()) << strerror(errno);
    close(closed.client.fd);
    closed.client.fd = -1;
    ASSERT_TRUE(closed_within(closed.conn.fd, 10s));
    uid_t uid = 99999;
    EXPECT_EQ(owner_lookup_text(owner_of(closed, &uid)), std::string("peer gone"));
    EXPECT_EQ(uid, 99999u);

    // Closed with data that our end does not take: its socket stays, still sending, owned by
    // no process.
    Doomed stuck;
    ASSERT_TRUE(stuck.made()) << strerror(errno);
    ASSERT_EQ(fcntl(stuck.client, F_SETFL, O_NONBLOCK), 0);
    std::string block(1 << 16, 'x');
    while (write(stuck.client, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << strerror(errno);
    close(stuck.client.fd);
    stuck.client.fd = -1;
    EXPECT_EQ(owner_lookup_text(owner_of(stuck, &uid)), std::string("peer gone"));
    EXPECT_EQ(uid, 99999u);
}

TEST(SocketOwnerPeerGone, ResetPeerIsNotTakenForASocketListeningOnItsFormerPort) {
    // From an address of its own, at a port that bind picked, so that no other socket of
    // this host holds that port there and the squatter below can take it.
    Doomed reset;
    ASSERT_TRUE(reset.made("127.0.0.77")) << strerror(errno);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(reset.conn.remote);
    close_with_reset(reset.client.fd);
    reset.client.fd = -1;
    uid_t uid = 99999;
    EXPECT_EQ(owner_lookup_text(owner_of(reset, &uid)), std::string("peer gone"));
    // A socket that now listens on the peer's address and port is what the kernel finds for
    // the tuple; it is not the peer.
    sockaddr_in at = peer;
    Fd squatter(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ASSERT_EQ(setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
    ASSERT_EQ(listen(squatter, 1), 0);
    EXPECT_EQ(owner_lookup_text(owner_of(reset, &uid)), std::string("peer gone"));
    EXPECT_EQ(uid, 99999u);
}

TEST(SocketOwnerPeerGone, PeerThatOnlyStoppedSendingIsStillItsOwners) {
    Doomed half;
    ASSERT_TRUE(half.made()) << strerror(errno);
    ASSERT_EQ(shutdown(half.client, SHUT_WR), 0);
    ASSERT_TRUE(closed_within(half.conn.fd, 10s));
    uid_t uid = 99999;
    EXPECT_EQ(owner_lookup_text(owner_of(half, &uid)), std::string("found"));
    EXPECT_EQ(uid, getuid());
}

// ---- what is not asked --------------------------------------------------------------------

TEST(SocketOwner, OnlyLoopbackPeersAreAsked) {
    struct PeerCase {
        const char* local;
        const char* remote;
        OwnerLookup expected;  // with no such connection: peer_gone once it is asked
    };
    const PeerCase cases[] = {
        {"127.0.0.1", "127.0.0.1", OwnerLookup::peer_gone},
        {"127.0.0.1", "127.255.255.254", OwnerLookup::peer_gone},
        {"::1", "::1", OwnerLookup::peer_gone},
        {"::ffff:127.0.0.1", "::ffff:127.1.2.3", OwnerLookup::peer_gone},
        {"10.0.0.1", "10.0.0.2", OwnerLookup::not_loopback},
        {"127.0.0.1", "128.0.0.1", OwnerLookup::not_loopback},
        {"127.0.0.1", "126.255.255.255", OwnerLookup::not_loopback},
        {"127.0.0.1", "0.0.0.0", OwnerLookup::not_loopback},
        {"::ffff:127.0.0.1", "::ffff:10.0.0.1", OwnerLookup::not_loopback},
        {"::1", "::2", OwnerLookup::not_loopback},
        {"::1", "::127.0.0.1", OwnerLookup::not_loopback},  // IPv4-compatible, not mapped
        {"::1", "fe80::1", OwnerLookup::not_loopback},
        {"::1", "2001:db8::1", OwnerLookup::not_loopback},
    };
    Diag diag;
    ASSERT_GE(diag.socket.fd, 0) << "no diagnostics socket: " << strerror(errno);
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " <- " + c.remote);
        uid_t uid = 99999;
        // Port 1 as the peer's: no socket of a test ever connects from it.
        EXPECT_EQ(owner_lookup_text(
                      socket_owner(diag.socket, address(c.local, 1), address(c.remote, 1), &uid)),
                  std::string(owner_lookup_text(c.expected)));
        EXPECT_EQ(uid, 99999u);
    }
}

TEST(SocketOwner, WithoutTheSocketOrTheAddressesNothingIsFound) {
    Fd listener(listen_on("127.0.0.1"));
    ASSERT_GE(listener.fd, 0);
    Fd client(connect_to(AF_INET, "127.0.0.1", port_of(listener)));
    Accepted conn;
    ASSERT_TRUE(accept_from(listener, &conn));
    uid_t uid = 99999;
    DiagSocket closed;
    EXPECT_EQ(owner_lookup_text(socket_owner(closed, conn.local, conn.remote, &uid)),
              std::string("refused"));
    Diag diag;
    // A socket with no peer, and a descriptor that is no socket.
    EXPECT_EQ(owner_lookup_text(socket_owner(diag.socket, listener.fd, &uid)),
              std::string("refused"));
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]), write_end(p[1]);
    EXPECT_EQ(owner_lookup_text(socket_owner(diag.socket, read_end.fd, &uid)),
              std::string("refused"));
    EXPECT_EQ(uid, 99999u);
}

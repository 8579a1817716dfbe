// What the lookup of a peer's owner trusts: answers forged on a datagram pair in place of
// the kernel's socket, each the kernel's way of saying something or a way of not being its
// answer to this request about this connection.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "address_text.h"
#include "harness.h"
#include "socket_owner.h"

using namespace support;
using namespace address_text;

namespace {

// The connection the forged answers are about: 127.0.0.1:40000 to our 127.0.0.1:5001.
constexpr uint16_t forged_peer_port = 40000, forged_local_port = 5001;
constexpr uint32_t forged_uid = 4242;

struct DiagAnswer {
    uint32_t seq_back = 0;  // how many requests before this one it answers
    int family = AF_INET;
    uint16_t sport = forged_peer_port, dport = forged_local_port;
    const char* src = "127.0.0.1";
    const char* dst = "127.0.0.1";
    uint8_t state = TCP_ESTABLISHED;
    uint32_t inode = 77;
    uint32_t uid = forged_uid;
};

// A diagnostics message for a (as the kernel writes one), for request seq.
std::string diag_message(const DiagAnswer& a, uint32_t seq) {
    struct {
        nlmsghdr header;
        inet_diag_msg body;
    } m{};
    m.header.nlmsg_len = sizeof m;
    m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    m.header.nlmsg_seq = seq - a.seq_back;
    m.body.idiag_family = static_cast<uint8_t>(a.family);
    m.body.idiag_state = a.state;
    m.body.id.idiag_sport = htons(a.sport);
    m.body.id.idiag_dport = htons(a.dport);
    inet_pton(a.family, a.src, m.body.id.idiag_src);
    inet_pton(a.family, a.dst, m.body.id.idiag_dst);
    m.body.idiag_inode = a.inode;
    m.body.idiag_uid = a.uid;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// The kernel's error answer to request seq.
std::string error_message(int error, uint32_t seq) {
    struct {
        nlmsghdr header;
        nlmsgerr body;
    } m{};
    m.header.nlmsg_len = sizeof m;
    m.header.nlmsg_type = NLMSG_ERROR;
    m.header.nlmsg_seq = seq;
    m.body.error = error;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// Sets the length field of the message at the start of bytes.
std::string with_length(std::string bytes, uint32_t len) {
    std::memcpy(bytes.data(), &len, sizeof len);
    return bytes;
}

struct ForgedCase {
    const char* name;
    // The datagrams queued before the request, given its sequence number.
    std::function<std::vector<std::string>(uint32_t)> datagrams;
    OwnerLookup expected;
};
void PrintTo(const ForgedCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketOwnerForged : public testing::TestWithParam<ForgedCase> {};

const ForgedCase forged_cases[] = {
    {"TheAnswer", [](uint32_t s) { return std::vector{diag_message({}, s)}; }, OwnerLookup::found},
    {"EarlierAnswersFirst",
     [](uint32_t s) {
         return std::vector{diag_message({.seq_back = 2, .uid = 1}, s),
                            diag_message({.seq_back = 1, .uid = 2}, s), diag_message({}, s)};
     },
     OwnerLookup::found},
    {"AnswerAfterAnotherInOneDatagram",
     [](uint32_t s) {
         return std::vector{diag_message({.seq_back = 1, .uid = 1}, s) + diag_message({}, s)};
     },
     OwnerLookup::found},
    {"DualStackPeerSocket",
     [](uint32_t s) {
         return std::vector{diag_message(
             {.family = AF_INET6, .src = "::ffff:127.0.0.1", .dst = "::ffff:127.0.0.1"}, s)};
     },
     OwnerLookup::found},
    {"Nothing", [](uint32_t) { return std::vector<std::string>{}; }, OwnerLookup::no_reply},
    {"OnlyAnEarlierAnswer",
     [](uint32_t s) { return std::vector{diag_message({.seq_back = 1}, s)}; },
     OwnerLookup::no_reply},
    {"AnotherPeerPort", [](uint32_t s) { return std::vector{diag_message({.sport = 40001}, s)}; },
     OwnerLookup::bad_reply},
    {"AnotherLocalPort", [](uint32_t s) { return std::vector{diag_message({.dport = 5002}, s)}; },
     OwnerLookup::bad_reply},
    {"AnotherPeerAddress",
     [](uint32_t s) { return std::vector{diag_message({.src = "127.0.0.2"}, s)}; },
     OwnerLookup::bad_reply},
    {"AnotherLocalAddress",
     [](uint32_t s) { return std::vector{diag_message({.dst = "127.0.0.2"}, s)}; },
     OwnerLookup::bad_reply},
    {"IPv6SocketOfOtherAddresses",
     [](uint32_t s) {
         return std::vector{diag_message({.family = AF_INET6, .src = "::1", .dst = "::1"}, s)};
     },
     OwnerLookup::bad_reply},
    {"UnknownFamily", [](uint32_t s) { return std::vector{diag_message({.family = 99}, s)}; },
     OwnerLookup::bad_reply},
    {"LengthPastTheDatagram",
     [](uint32_t s) {
         std::string m = diag_message({}, s);
         return std::vector{with_length(m, static_cast<uint32_t>(m.size() + 4))};
     },
     OwnerLookup::bad_reply},
    {"LengthShortOfTheBody",
     [](uint32_t s) { return std::vector{with_length(diag_message({}, s), NLMSG_HDRLEN + 8)}; },
     OwnerLookup::bad_reply},
    {"DatagramPastTheBuffer",
     [](uint32_t s) {
         std::string m = diag_message({}, s) + std::string(9000, '\0');
         return std::vector{with_length(m, static_cast<uint32_t>(m.size()))};
     },
     OwnerLookup::bad_reply},
    {"NotADiagnosticsMessage",
     [](uint32_t s) {
         std::string m = diag_message({}, s);
         uint16_t done = NLMSG_DONE;
         std::memcpy(m.data() + offsetof(nlmsghdr, nlmsg_type), &done, sizeof done);
         return std::vector{m};
     },
     OwnerLookup::bad_reply},
    {"ListeningSocketOnThePeersPort",
     [](uint32_t s) {
         return std::vector{diag_message({.dport = 0, .dst = "0.0.0.0", .state = TCP_LISTEN}, s)};
     },
     OwnerLookup::peer_gone},
    {"SocketNoProcessHolds", [](uint32_t s) { return std::vector{diag_message({.inode = 0}, s)}; },
     OwnerLookup::peer_gone},
    {"TimeWait",
     [](uint32_t s) {
         return std::vector{diag_message({.state = TCP_TIME_WAIT, .inode = 0, .uid = 0}, s)};
     },
     OwnerLookup::peer_gone},
    {"NoSuchSocket", [](uint32_t s) { return std::vector{error_message(-ENOENT, s)}; },
     OwnerLookup::peer_gone},
    {"RefusedRequest", [](uint32_t s) { return std::vector{error_message(-EPERM, s)}; },
     OwnerLookup::refused},
    {"Acknowledgement", [](uint32_t s) { return std::vector{error_message(0, s)}; },
     OwnerLookup::bad_reply},
    {"ErrorOfAnEarlierRequestThenTheAnswer",
     [](uint32_t s) {
         return std::vector{error_message(-EPERM, s - 1), diag_message({}, s)};
     },
     OwnerLookup::found},
};

}  // namespace

// The forged answers are queued on a datagram pair in place of the kernel's socket: what the
// lookup makes of each shows what it trusts.
TEST_P(SocketOwnerForged, IsTrustedOnlyWhenItAnswersThisRequestAboutThisConnection) {
    const ForgedCase& c = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << strerror(errno);
    Fd ours(pair[0]), kernel(pair[1]);
    DiagSocket diag{ours.fd, 1000};
    for (const std::string& d : c.datagrams(diag.sequence + 1))
        ASSERT_EQ(send(kernel, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    uid_t uid = 99;
    OwnerLookup got = socket_owner(diag, address("127.0.0.1", forged_local_port),
                                   address("127.0.0.1", forged_peer_port), &uid);
    EXPECT_EQ(owner_lookup_text(got), std::string(owner_lookup_text(c.expected)));
    EXPECT_EQ(uid, c.expected == OwnerLookup::found ? forged_uid : 99u) << "uid set or not";
    // The request went out to the kernel's end, answered or not.
    EXPECT_EQ(read_for(kernel, 1s, sizeof(nlmsghdr) + sizeof(inet_diag_req_v2)).size(),
              sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
}

INSTANTIATE_TEST_SUITE_P(Answers, SocketOwnerForged, testing::ValuesIn(forged_cases),
                         [](const testing::TestParamInfo<ForgedCase>& c) {
                             return std::string(c.param.name);
                         });

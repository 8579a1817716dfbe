// Two network namespaces of a test's own, joined by a veth pair: a server side and a reporter
// side, each with its loopback up and one end of the pair addressed in 198.18.0.0/24. A test
// runs programs (support::Process) and makes sockets on either side, cuts the link or drops the
// packets to an address, and the destructor removes both namespaces, also when the test fails.
// Nothing the namespaces carry reaches the host's network: they have no other interface and
// no route out. System V IPC is not network-namespaced, so a segment made by a server on one
// side is read from the test with shmat as usual (support::Table).
//
// Each namespace is held by a child process of the test (made with unshare(CLONE_NEWNET)) and
// entered through /proc/PID/ns/net; nothing is mounted and no name is made under /run/netns,
// so the pair works where / is not a mount point (a plain chroot) as well as on a host. The
// holders end with the test process, however it ends, and the namespaces with them.
//
// Needs CAP_SYS_ADMIN and CAP_NET_ADMIN (root) and the `ip` command of iproute2. Where either
// is missing, ok() is false and error() says why: the test cannot run (CANNOT_RUN),
//
//     support::NetnsPair net;
//     if (!net.ok()) CANNOT_RUN() << net.error();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net.h"
#include "process.h"

namespace support {

class NetnsPair {
   public:
    enum Side { server_side, reporter_side };
    // The address of each side's end of the pair, on the /24 they share.
    static constexpr const char* server_address = "198.18.0.1";
    static constexpr const char* reporter_address = "198.18.0.2";

    // Makes both namespaces (a holder process each), joins them and waits until both ends of
    // the pair have carrier. A failure after the namespaces could be made is a fault as well as
    // !ok().
    NetnsPair();
    // Ends both holders and so removes both namespaces and with them the pair. A process
    // still running inside keeps its namespace alive until it ends: end such processes first,
    // as support::Process objects declared after this one are.
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The process that holds side's namespace (ip link set DEV netns PID, nsenter -t PID -n),
    // or -1 when it could not be made.
    pid_t holder(Side side) const { return holder_[side]; }
    // The side's end of the veth pair, as its namespace names it.
    static const char* device(Side side);

    // Runs fn with the calling thread in side's namespace and returns it to its own
    // namespace afterwards. A socket fn makes stays in side's namespace for its life, and a
    // process fn forks starts there. False (with a fault) when the thread cannot
    // enter; fn is then not run.
    bool run_in(Side side, const std::function<void()>& fn) const;
    // A support::Process of path and argv started in side's namespace (see support::Process). Null,
    // with a fault, when the namespace cannot be entered.
    std::unique_ptr<Process> start(Side side, const std::string& path,
                                   const std::vector<std::string>& argv) const;
    // A TCP socket made in side's namespace, connected to address:port within the timeout,
    // or -1. The caller owns it.
    int tcp_connect(Side side, const char* address, uint16_t port, Millis timeout = 5s) const;

    // Takes side's end of the pair down, as a cable pulled out: the other end loses its
    // carrier too, packets sent on either end are lost without an answer, and side's own
    // route to the /24 goes with its end. The connections and processes stay.
    bool link_down(Side side) const;
    // Makes side send whatever it addresses to address (on the shared /24) to a link-layer
    // address that no interface has, by a permanent neighbour entry: the frames cross the
    // pair and the other side drops them unseen, so a connect to the address is never
    // answered, neither accepted nor refused. Both links stay up.
    bool blackhole(Side side, const char* address) const;

   private:
    bool make_holder(Side side);
    // Runs ip with words in side's namespace; true when it exits with 0. Otherwise its
    // standard error goes to *why, or with why null into a test failure.
    bool ip(Side side, const std::vector<std::string>& words, std::string* why = nullptr) const;
    bool wait_carrier(Side side, Millis timeout) const;
    bool ok_ = false;
    std::string error_;
    pid_t holder_[2] = {-1, -1};
    int release_[2] = {-1, -1};  // write ends of the pipes on which the holders wait
    int fd_[2] = {-1, -1};       // the namespaces, held open for setns
    std::string ip_path_;
};

}  // namespace support

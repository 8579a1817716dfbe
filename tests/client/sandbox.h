// A private world for one test of the reporter's name resolution and connects: a process of
// its own (the holder) in a new mount namespace and a new network namespace. In the mount
// namespace, made private first so that nothing propagates back to the host, files of the
// test's own lie over /etc/hosts (the lines the test gives), /etc/nsswitch.conf ("hosts:
// files", so that no other source is asked) and /etc/gai.conf (empty, so that the C library's
// default address order holds). The network namespace has its loopback up and no other
// interface, so nothing a test does there leaves it; on request it also holds one address of
// a documentation prefix on the loopback, so that the host looks like one with an outside
// IPv4 or IPv6 address, and TCP send buffers of one segment.
//
// Programs run in both namespaces (through nsenter(1)); sockets are made in the network
// namespace by run_in. The destructor ends the holder, and with it both namespaces, also when
// the test fails.
//
// Needs root (CAP_SYS_ADMIN), nsenter(1), for private files a root directory that is a mount
// point (not so in a plain chroot), and for the extra addresses ip(8). Where one is missing, ok()
// is false and error() says why.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace client_test {

class Sandbox {
   public:
    // What the network namespace holds beside the loopback's own 127.0.0.1 and ::1.
    enum Addresses {
        loopback_only,
        outside_ipv4,  // 192.0.2.1 on the loopback: the host has IPv4 beyond the loopback
        outside_ipv6,  // 2001:db8::1 on the loopback: the host has IPv6 beyond the loopback
    };
    struct Options {
        // The text of the private /etc/hosts; empty: no private files and no mount namespace,
        // so that the test runs where / is not a mount point too.
        std::string hosts;
        Addresses addresses = loopback_only;
        // TCP send buffers that hold one segment (net.ipv4.tcp_wmem "1 1 1": a write needs
        // the queue empty), so that a few values texts that nobody takes fill a connection's.
        bool small_send_buffers = false;
    };

    explicit Sandbox(const Options& options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Runs fn on a thread of its own that has entered the network namespace; a socket fn
    // makes stays there for its life. False when the thread cannot enter (fn is then not run).
    bool run_in(const std::function<void()>& fn) const;
    // path with argv (argv[0] is not passed on: nsenter names the program by path) started in
    // both namespaces, as a support::Process.
    std::unique_ptr<support::Process> start(const std::string& path,
                                            const std::vector<std::string>& argv) const;

   private:
    void remove_files();
    bool ok_ = false;
    std::string error_;
    pid_t holder_ = -1;
    int control_ = -1;            // the holder lives until this pipe's write end is closed
    bool private_files_ = false;  // a mount namespace with the private files (hosts given)
    std::string dir_;             // the private files
    std::string nsenter_;
};

}  // namespace client_test

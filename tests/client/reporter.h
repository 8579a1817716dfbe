// What the tests of the reporter share: its pace and bounds, its command line and its fixed
// texts, and sockets of either family on the loopback that stand in for a server.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cannot_run.h"
#include "harness.h"
#include "stat_table.h"

namespace client_test {

using namespace std::chrono_literals;
using support::Clock;
using support::Millis;

// The pause the reporter keeps ahead of every values text. Its k-th values text cannot be
// written before k periods after the client was started: what a read that ended earlier
// found was sent early. A read held up on a loaded machine only finds things later, so the
// tests judge the timing by that bound and never by when a late reader looked.
constexpr auto period = 10s;
// The longest the reporter waits for its connect to be answered (all its tries together),
// and one write for room in the connection's buffers: two periods.
constexpr auto stall_bound = 20s;
// The slack every wait on the bound allows a loaded machine.
constexpr auto slack = 30s;

// The longest name and values text the reporter sends, those the table's fields hold with
// their NUL; it refuses longer ones.
constexpr std::size_t name_max = stat_name_size - 1;
constexpr std::size_t values_max = stat_values_size - 1;

extern const std::string usage_text;

// The client's argument words: "PORT" stands for port.
std::vector<std::string> client_argv(const std::vector<std::string>& args, uint16_t port = 0);

// The two lines err writes for text after a failure with errno e.
std::string err_lines(const std::string& text, int e);

// A TCP socket listening on address (an IPv4 or IPv6 literal) and port (0: one the system
// picks) with backlog, or -1 with errno. Narrow: the connections it accepts have a small
// receive buffer and small segments (both set before listen, so that the accepted sockets
// inherit them and the reporter's end sizes its send buffer by the small segments), so that
// a stand-in that does not read soon stops the reporter's writes.
int listen_on(const char* address, uint16_t port, int backlog, bool narrow = false);
// The port a socket is bound to.
uint16_t port_of(int s);
// The text form of the peer address of a connected socket ("::1", "127.0.0.1").
std::string peer_of(int s);
// Accepts one connection on the listening socket within the timeout, or -1.
int accept_within(int listener, Millis timeout);
// Of several listening sockets, the index of the first that has a connection waiting within
// the timeout, or -1.
int first_ready(const std::vector<int>& listeners, Millis timeout);

// Fills the accept queue of the listening socket s (its backlog 0) with connections of the
// test's own to address:port, each made whole, so that the system drops the SYNs that come
// next and a connect there is never answered. The connections go into *fillers; true when
// the queue is full.
bool fill_accept_queue(int s, const char* address, uint16_t port, std::vector<int>* fillers);

// Waits for the client to end through err with text's lines for ETIMEDOUT within limit, and
// no sooner than the bound after started: a step that gets no answer is given the whole bound.
void expect_timed_out(support::Process& client, const std::string& text, Clock::time_point started,
                      Millis limit);

}  // namespace client_test

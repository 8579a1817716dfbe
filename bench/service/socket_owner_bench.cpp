// What finding the local user behind a loopback connection costs the server's main loop: one
// request to the kernel's socket diagnostics and its answer, per accepted connection, among
// few or many open connections; by the connection's descriptor (two more calls for its
// addresses); for a peer that has gone (the kernel's "no such socket"). Beside them, one
// getsockname, the cheapest call on a socket, as the unit of a system call's cost here.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net.h"
#include "socket_owner.h"

namespace {

// Connections on 127.0.0.1 made and accepted by this process, each with the accepted end's
// addresses as the server reads them.
struct Connections {
    support::Listener listener;
    support::Fds clients, accepted;
    std::vector<sockaddr_storage> local, remote;

    explicit Connections(int count) {
        for (int i = 0; i < count; ++i) {
            int c = support::tcp_connect(listener.port());
            int a = c >= 0 ? listener.accept_one(support::Millis(10000)) : -1;
            if (a < 0) {
                if (c >= 0) close(c);
                return;
            }
            clients.fds.push_back(c);
            accepted.fds.push_back(a);
            sockaddr_storage l{}, r{};
            socklen_t ll = sizeof l, rl = sizeof r;
            getsockname(a, reinterpret_cast<sockaddr*>(&l), &ll);
            getpeername(a, reinterpret_cast<sockaddr*>(&r), &rl);
            local.push_back(l);
            remote.push_back(r);
        }
    }
    bool made(int count) const { return static_cast<int>(accepted.fds.size()) == count; }
};

// Looks up the owner of each of state.range(0) open connections in turn.
void BM_SocketOwner(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    Connections conns(count);
    DiagSocket diag = diag_socket_open();
    if (!conns.made(count) || diag.fd < 0) {
        state.SkipWithError("cannot make the connections or the diagnostics socket");
        diag_socket_close(diag);
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        uid_t uid;
        OwnerLookup r = socket_owner(diag, conns.local[i], conns.remote[i], &uid);
        if (r != OwnerLookup::found) {
            state.SkipWithError(owner_lookup_text(r));
            break;
        }
        benchmark::DoNotOptimize(uid);
        if (++i == conns.local.size()) i = 0;
    }
    diag_socket_close(diag);
}
BENCHMARK(BM_SocketOwner)->ArgName("connections")->Arg(1)->Arg(1000);

void BM_SocketOwnerByDescriptor(benchmark::State& state) {
    Connections conns(1);
    DiagSocket diag = diag_socket_open();
    if (!conns.made(1) || diag.fd < 0) {
        state.SkipWithError("cannot make the connection or the diagnostics socket");
        diag_socket_close(diag);
        return;
    }
    for (auto _ : state) {
        uid_t uid;
        if (socket_owner(diag, conns.accepted.fds[0], &uid) != OwnerLookup::found) {
            state.SkipWithError("not found");
            break;
        }
        benchmark::DoNotOptimize(uid);
    }
    diag_socket_close(diag);
}
BENCHMARK(BM_SocketOwnerByDescriptor);

void BM_SocketOwnerPeerGone(benchmark::State& state) {
    Connections conns(1);
    DiagSocket diag = diag_socket_open();
    if (!conns.made(1) || diag.fd < 0) {
        state.SkipWithError("cannot make the connection or the diagnostics socket");
        diag_socket_close(diag);
        return;
    }
    support::close_with_reset(conns.clients.fds[0]);  // gone at once: no socket waits its close
    conns.clients.fds[0] = -1;
    for (auto _ : state) {
        uid_t uid;
        if (socket_owner(diag, conns.local[0], conns.remote[0], &uid) != OwnerLookup::peer_gone) {
            state.SkipWithError("found a peer that has gone");
            break;
        }
    }
    diag_socket_close(diag);
}
BENCHMARK(BM_SocketOwnerPeerGone);

void BM_Getsockname(benchmark::State& state) {
    Connections conns(1);
    if (!conns.made(1)) {
        state.SkipWithError("cannot make the connection");
        return;
    }
    for (auto _ : state) {
        sockaddr_storage a;
        socklen_t len = sizeof a;
        benchmark::DoNotOptimize(
            getsockname(conns.accepted.fds[0], reinterpret_cast<sockaddr*>(&a), &len));
    }
}
BENCHMARK(BM_Getsockname);

}  // namespace

BENCHMARK_MAIN();

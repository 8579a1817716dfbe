#include "flood_attackers.h"

#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "support.h"

using namespace std::chrono_literals;
using support::now_seconds;

namespace {

constexpr uint32_t first_attacker = 0x7f010001;  // 127.1.0.1

// The IPv4 socket address of host_order (an address in host byte order) and port.
sockaddr_in loopback(uint32_t host_order, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(static_cast<unsigned short>(port));
    return a;
}

}  // namespace

int open_from(uint32_t source, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in from = loopback(source, 0);
    sockaddr_in to = loopback(INADDR_LOOPBACK, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        close(s);
        return -1;
    }
    return s;
}

bool established(int s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

namespace {

[[noreturn]] void attacker(int first, int step, int addresses, int hold, int port, double my_rate,
                           FloodCounters& counters, const std::atomic<bool>& stop) {
    std::vector<int> fds(static_cast<size_t>(addresses) * hold, -1), next(addresses, 0);
    long opened = 0, refused = 0;
    // With a rate, connection k of this process is opened no earlier than k / rate seconds
    // after the start.
    const double start = now_seconds();
    while (!stop.load(std::memory_order_relaxed)) {
        for (int a = first; a < addresses && !stop.load(std::memory_order_relaxed); a += step) {
            while (my_rate > 0 && static_cast<double>(opened) > (now_seconds() - start) * my_rate &&
                   !stop.load(std::memory_order_relaxed))
                usleep(50);
            int s = open_from(first_attacker + static_cast<uint32_t>(a), port);
            // A connection whose SYN found the accept queue full is given up at once, and
            // the process rests a moment: the flood holds what the server takes, rather than
            // keeping the queue full of SYNs that the reporters' own would have to beat.
            if (s >= 0 && !established(s)) {
                close(s);
                s = -1;
            }
            if (s < 0) {
                if ((++refused & 255) == 0) counters.refused += 256;
                usleep(100);
                continue;
            }
            if ((++opened & 255) == 0) counters.opened += 256;
            int& slot = fds[static_cast<size_t>(a) * hold + next[a]];
            if (slot >= 0) close(slot);
            slot = s;
            next[a] = (next[a] + 1) % hold;
        }
    }
    counters.opened += opened & 255;
    counters.refused += refused & 255;
    _exit(0);  // every connection still held is reset as the process ends
}

}  // namespace

bool start_flood(Flood& f, int addresses, int hold, int port, int processes, double rate) {
    processes = std::min(processes, addresses);
    f.map_size = sizeof(std::atomic<bool>) * 64 + sizeof(FloodCounters) * processes;
    void* map =
        mmap(nullptr, f.map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    f.stop = new (map) std::atomic<bool>(false);
    f.counters =
        reinterpret_cast<FloodCounters*>(static_cast<char*>(map) + 64 * sizeof(std::atomic<bool>));
    for (int t = 0; t < processes; ++t) {
        new (&f.counters[t]) FloodCounters{};
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close_range(3, ~0u, 0);  // none of the driver's reporters or logs
            attacker(t, processes, addresses, hold, port, rate / processes, f.counters[t], *f.stop);
        }
        if (pid < 0) return false;
        f.pids.push_back(pid);
    }
    return true;
}

long flood_opened(const Flood& f) {
    long n = 0;
    for (size_t t = 0; t < f.pids.size(); ++t) n += f.counters[t].opened.load();
    return n;
}

long flood_refused(const Flood& f) {
    long n = 0;
    for (size_t t = 0; t < f.pids.size(); ++t) n += f.counters[t].refused.load();
    return n;
}

void stop_flood(Flood& f) {
    if (f.stop != nullptr) *f.stop = true;
    for (pid_t pid : f.pids) {
        // Not end_process: the attackers end by themselves once stopped, after adding
        // their last counts.
        if (!support::reap(pid, 10s)) {
            kill(pid, SIGKILL);
            support::reap(pid, 5s);
        }
    }
    f.pids.clear();
    if (f.stop != nullptr) munmap(f.stop, f.map_size);
    f.stop = nullptr;
    f.counters = nullptr;
}

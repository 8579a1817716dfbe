/*
 * Runs programs as child processes and gathers their output, draws unused shared memory keys and
 * TCP ports, attaches the status table, and opens, resets and floods loopback connections. A
 * server object settles its key and port, forks the program with both on its command line, then
 * drains the two pipes until the ready line appears on standard error. Pipe text is collected only
 * while a wait or a drain runs, so out() and err() are as old as the last such call.
 */
#include "harness.h"

#include "cannot_run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

namespace th {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::mt19937& rng() {
    static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    return gen;
}

std::string field_text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

bool poll_until(const std::function<bool()>& cond, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Process::Process(const std::string& path, const std::vector<std::string>& argv, Net net) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Built before fork: in the child of a threaded program the allocator's lock may be held by a
    // thread that no longer exists there. The pointers lead into argv's strings.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        if (net == no_network && unshare(CLONE_NEWNET) != 0) _exit(unshare_failed_status);
        // The copies dup2 makes lack O_CLOEXEC, so descriptors 1 and 2 survive the exec while the
        // pipes' own ends close with it.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from this side, so the group exists before we may kill it
    // If the test kept these write ends, the pipes would not hang up when the program ends, and
    // wait_output relies on POLLHUP.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Process::~Process() {
    // Without this guard a pid_ of -1 would turn -pid_ into 1, the init process.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);  // the program and every process it forked
        // Once wait_exit has reaped the process there is nothing left to collect. Otherwise the
        // direct kill also covers a program that has left its group.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

bool Process::read_some(int fd, std::string& into) {
    char buf[4096];
    bool got = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        into.append(buf, static_cast<std::size_t>(n));
        got = true;
    }
    return got;
}

void Process::drain() {
    read_some(out_fd_, out_);
    read_some(err_fd_, err_);
}

bool Process::wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                          Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        drain();
        if (pred(out_, err_)) return true;
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        // Made afresh on each round, so revents is 0 when a signal interrupts poll and the hang-up
        // test below sees no old flags.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, left) < 0 && errno != EINTR) return false;
        // A pipe whose writers are all gone stays readable at end of file; avoid spinning.
        if ((fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP)) {
            drain();
            return pred(out_, err_);
        }
    }
}

// Matches against everything read since the start, so a second wait for the same line returns at
// once instead of waiting for a second occurrence.
bool Process::wait_stderr(std::string_view needle, Millis timeout) {
    return wait_output(
        [&](const std::string&, const std::string& e) { return e.find(needle) != e.npos; },
        timeout);
}

bool Process::wait_stdout(std::string_view needle, Millis timeout) {
    return wait_output(
        [&](const std::string& o, const std::string&) { return o.find(needle) != o.npos; },
        timeout);
}

bool Process::wait_exit(Millis timeout, int* status) {
    // The process can be collected just once; a later call returns false and leaves status as it
    // was.
    if (reaped_) return false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Emptying the pipes while waiting keeps a talkative program from blocking on a full one
        // and so not ending.
        drain();
        pid_t r = waitpid(pid_, status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            drain();
            return true;
        }
        if (remaining_ms(deadline) == 0) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void Process::signal(int sig) {
    kill(pid_, sig);
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// WIFEXITED has to hold first: a process killed by signal 9 has wait status 9, whose exit code
// bits are 0, and would pass for a successful exit.
bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ShmKey::ShmKey() {
    // The range keeps keys positive and away from 0, which is IPC_PRIVATE. The chosen key is
    // unused but not reserved until a segment is created under it.
    std::uniform_int_distribution<int> dist(0x10000000, 0x6fffffff);
    do {
        key_ = static_cast<key_t>(dist(rng()));
    } while (exists());
}

ShmKey::~ShmKey() {
    int id = shmget(key_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

bool ShmKey::exists() const {
    // An error other than ENOENT, such as EACCES for another user's segment, means that something
    // is there, so the key counts as taken.
    return shmget(key_, 0, 0) >= 0 || errno != ENOENT;
}

void ShmKey::create(std::size_t size) const {
    if (shmget(key_, size, IPC_CREAT | IPC_EXCL | 0777) < 0)
        ADD_FAILURE() << "shmget: " << std::strerror(errno);
}

Table::Table(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        ADD_FAILURE() << "no segment under key " << key;
        return;
    }
    void* at = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. table_ then stays null, so ok() is false and the
    // destructor detaches nothing.
    if (at == reinterpret_cast<void*>(-1)) {
        ADD_FAILURE() << "shmat: " << std::strerror(errno);
        return;
    }
    table_ = static_cast<STATtable*>(at);
}

Table::~Table() {
    if (table_) shmdt(table_);
}

std::string Table::name(int i) const {
    return field_text(table_->entry[i].name, stat_name_size);
}
std::string Table::values(int i) const {
    return field_text(table_->entry[i].values, stat_values_size);
}
int32_t Table::active(int i) const {
    return stat_load(table_->entry[i].active);
}
int32_t Table::count() const {
    return stat_load(table_->count);
}

// Binds a trial socket to the port on all addresses, so a holder on one of them rules it out. The
// socket is closed again, so the port returned is free but not reserved.
uint16_t free_port() {
    std::uniform_int_distribution<int> dist(20000, 32000);
    for (;;) {
        auto port = static_cast<uint16_t>(dist(rng()));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return port;
    }
}

int tcp_connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool send_bytes(int fd, std::string_view bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void close_with_reset(int fd) {
    // Lingering on with 0 seconds makes close drop unsent data and send RST, so the peer's read
    // fails with ECONNRESET instead of seeing end of file.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

std::string read_for(int fd, Millis timeout, std::size_t max) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (got.size() < max) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        // The cap leaves surplus bytes in the socket for the next call: with max 5000, a first
        // read of 4096 is followed by one of at most 904.
        ssize_t n = read(fd, buf, std::min(sizeof buf, max - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

Listener::Listener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname comes last because for port 0 the kernel picks the number at bind. A failure is
    // not reported to gtest; callers must ask ok().
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

int Listener::accept_one(Millis timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Fd::~Fd() {
    if (fd >= 0) close(fd);
}

Server::Server() : Server(free_port()) {}

// Members are made in declaration order, key and port before proc, whose arguments use them. They
// go in reverse, so the server is killed before ShmKey removes its segment.
Server::Server(uint16_t p)
    : port(p), proc(BRELLIX_PATH, {"Brellix", "-k", key.str(), "-p", std::to_string(p)}) {
    if (!proc.wait_stderr("*** READY! ***", 10s))
        ADD_FAILURE() << "server not ready; stderr: " << proc.err() << " stdout: " << proc.out();
}

namespace {

// prlimit sets the limits on itself and then executes the program in its place, so proc's pid is
// the server's own. The options must come before the program's path, or they would be passed to
// the server.
std::vector<std::string> under_prlimit(const std::vector<std::string>& options,
                                       const std::string& key, uint16_t port) {
    std::vector<std::string> words{"prlimit"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {BRELLIX_PATH, "-k", key, "-p", std::to_string(port)});
    return words;
}

}  // namespace

Server::Server(const std::vector<std::string>& prlimit_options)
    : port(free_port()), proc("/usr/bin/prlimit", under_prlimit(prlimit_options, key.str(), port)) {
    if (!proc.wait_stderr("*** READY! ***", 10s))
        ADD_FAILURE() << "server not ready; stderr: " << proc.err() << " stdout: " << proc.out();
}

int tcp_connect_from(const char* source, uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The local port is picked at connect, for this destination alone: a test that opens
    // thousands of connections from one source never runs out of ports at bind while other
    // connections from that source wait out their TIME_WAIT.
    int on = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string read_proc_file(const std::string& path) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return {};
    std::string all;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = read(f, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(f);
    return all;
}

namespace {

int count_children(pid_t parent, bool zombies_only) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* d = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        std::string all = read_proc_file(std::string("/proc/") + d->d_name + "/stat");
        // The line reads pid (name) state ppid, and the name may itself hold spaces and
        // parentheses, hence the last one. In "42 (a) b) Z 7", skipping two characters from it
        // leaves "Z 7". A process that has ended gives an empty text and is skipped.
        auto close_paren = all.rfind(')');
        if (close_paren == all.npos || close_paren + 2 > all.size()) continue;
        std::istringstream rest(all.substr(close_paren + 2));
        char state = 0;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent && (state == 'Z' || !zombies_only)) ++n;
    }
    closedir(proc);
    return n;
}

}  // namespace

int zombie_children(pid_t parent) {
    return count_children(parent, true);
}

int children(pid_t parent) {
    return count_children(parent, false);
}

NamelessFlood::NamelessFlood(const std::vector<std::string>& sources, uint16_t port,
                             std::size_t hold) {
    for (const std::string& from : sources)
        threads_.emplace_back([this, from, port, hold] {
            std::deque<int> held;
            while (!stop_) {
                int s = tcp_connect_from(from.c_str(), port);
                if (s >= 0) {
                    held.push_back(s);
                    ++opened_;
                }
                // With hold 2 the third connection makes 3 and the oldest is closed, back to 2. A
                // failed connect also gives one up, which frees a descriptor if those have run
                // out.
                if (held.size() > hold || (s < 0 && !held.empty())) {
                    close(held.front());
                    held.pop_front();
                }
            }
            for (int s : held) close(s);
        });
}

NamelessFlood::~NamelessFlood() {
    stop();
}

// A thread sees the flag after its current connect returns, then closes its own connections before
// join returns. The joinable test lets the destructor call this again.
void NamelessFlood::stop() {
    stop_ = true;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace th

// Test harness for the service's programs: start the real binaries, talk TCP on 127.0.0.1,
// read the status table with shmat. Every resource is owned by an object whose destructor
// gives it back, so a failing test leaves no process or segment behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cannot_run.h"
#include "stat_table.h"

namespace th {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls cond every few milliseconds until it holds or the timeout passes; returns its last answer.
bool poll_until(const std::function<bool()>& cond, Millis timeout);

// A program started by a test, with its standard output and error read through pipes. It runs
// in a process group of its own; the destructor kills the whole group (so also the workers a
// server forked) and reaps the process.
class Process {
   public:
    // argv[0] is the name the program sees; path is what is executed. With no_network the
    // program runs in a network namespace of its own with no interface up, so that a host
    // look-up cannot leave the machine (it fails at once); unshare_failed_status is then its
    // exit status when the namespace cannot be made.
    enum Net { host_network, no_network };
    static constexpr int unshare_failed_status = 125;
    Process(const std::string& path, const std::vector<std::string>& argv, Net net = host_network);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Reads what has arrived on both pipes without blocking.
    void drain();
    // Waits until pred holds on (stdout, stderr) as read so far; false on timeout.
    bool wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                     Millis timeout);
    bool wait_stderr(std::string_view needle, Millis timeout);
    bool wait_stdout(std::string_view needle, Millis timeout);
    // Waits for the process to end; true with its wait status, false on timeout.
    bool wait_exit(Millis timeout, int* status);
    // Sends sig to the process itself (not its group).
    void signal(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

   private:
    bool read_some(int fd, std::string& into);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Exit status helpers for a wait status.
bool exited_with(int status, int code);

// A System V key under which no segment exists when it is made; the destructor removes any
// segment that the test created under it.
class ShmKey {
   public:
    ShmKey();
    ~ShmKey();
    ShmKey(const ShmKey&) = delete;
    ShmKey& operator=(const ShmKey&) = delete;
    key_t key() const { return key_; }
    std::string str() const { return std::to_string(key_); }
    // Whether a segment exists under the key now.
    bool exists() const;
    // Creates a segment of the given size under the key (for tests of a smaller segment).
    void create(std::size_t size) const;

   private:
    key_t key_;
};

// The segment under a key, attached read-write for inspection and for driving the table.
class Table {
   public:
    explicit Table(key_t key);  // fails the test (ADD_FAILURE) when there is no such segment
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    bool ok() const { return table_ != nullptr; }
    STATtable& operator*() const { return *table_; }
    STATtable* operator->() const { return table_; }
    // Entry i's texts, up to the NUL or the end of the field.
    std::string name(int i) const;
    std::string values(int i) const;
    int32_t active(int i) const;
    int32_t count() const;

   private:
    STATtable* table_ = nullptr;
};

// A TCP port on which nothing listens now, from below the system's ephemeral range.
uint16_t free_port();

// A connected TCP socket to 127.0.0.1:port, or -1.
int tcp_connect(uint16_t port);
// Writes all of bytes in one write call; true when all went out.
bool send_bytes(int fd, std::string_view bytes);
// Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
void close_with_reset(int fd);
// Reads what arrives on fd until the peer closes, max bytes arrived or the timeout passes.
std::string read_for(int fd, Millis timeout, std::size_t max = 1 << 20);

// A TCP connection to 127.0.0.1:port from the loopback address source (such as "127.0.0.2"),
// or -1; its local port is chosen at connect, so thousands of them from one source fit.
int tcp_connect_from(const char* source, uint16_t port);

// The contents of a small /proc file, or "" when it is gone (its process may end meanwhile).
std::string read_proc_file(const std::string& path);
// The children of parent, from /proc: those that have ended and not been collected (zombies),
// or all of them.
int zombie_children(pid_t parent);
int children(pid_t parent);

// A listening socket on 127.0.0.1 (port 0 picks a free one), closed by the destructor.
class Listener {
   public:
    explicit Listener(uint16_t port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Accepts one connection within the timeout; the caller owns the descriptor (-1 on timeout).
    int accept_one(Millis timeout);

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Closes a descriptor on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd; }
};

// Threads that open nameless connections to 127.0.0.1:port without pause, one thread per
// source address (such as "127.0.0.10"), each holding its newest `hold` connections and
// closing the older ones (and its oldest whenever a connect fails). The destructor stops
// them and closes what they hold.
class NamelessFlood {
   public:
    NamelessFlood(const std::vector<std::string>& sources, uint16_t port, std::size_t hold);
    ~NamelessFlood();
    NamelessFlood(const NamelessFlood&) = delete;
    NamelessFlood& operator=(const NamelessFlood&) = delete;
    // Connections opened so far, by all threads.
    long opened() const { return opened_; }
    // Stops the threads and closes their connections; the destructor does it too.
    void stop();

   private:
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::vector<std::thread> threads_;
};

// A running server on a free port with a key of its own, ready (its READY line seen).
struct Server {
    ShmKey key;
    uint16_t port;
    Process proc;
    Server();
    explicit Server(uint16_t p);
    // Runs under resource limits of its own, given as prlimit(1) options such as
    // "--nofile=128:128".
    explicit Server(const std::vector<std::string>& prlimit_options);
};

}  // namespace th

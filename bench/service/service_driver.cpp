#include "service_driver.h"

#include "server_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

using namespace std::chrono_literals;

namespace service_bench {

Settings opt;

namespace {

// ---------------------------------------------------------------------------------------
// What the run made, so that every way out of it can remove it

std::vector<pid_t> started;  // processes the driver started (servers, printers, scrapers)
std::vector<int> segments;   // ids of segments that the run made
std::string temp_dir;        // the servers' logs

void remove_made_segment(int id) {
    shmctl(id, IPC_RMID, nullptr);
    segments.erase(std::remove(segments.begin(), segments.end(), id), segments.end());
}

void on_signal(int) {
    abandon_run(3);
}

// A fault of the support library (a fork that failed): told, and handed back to the caller.
void tell_fault(const std::string& what) {
    std::fprintf(stderr, "bench_service: %s\n", what.c_str());
}

}  // namespace

bool begin_run() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::set_terminate([] { abandon_run(3); });
    support::set_fault_handler(tell_fault);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char dir_template[] = "/tmp/bench_service.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("bench_service: mkdtemp");
        return false;
    }
    temp_dir = dir_template;
    return true;
}

void finish_run() {
    rmdir(temp_dir.c_str());
}

void abandon_run(int status) {
    for (pid_t pid : started) kill(pid, SIGKILL);
    for (int id : segments) shmctl(id, IPC_RMID, nullptr);
    _exit(status);
}

uint16_t port_for_server() {
    uint16_t port = support::free_port();
    if (port == 0) abandon_run(2);
    return port;
}

// ---------------------------------------------------------------------------------------
// Processes

pid_t start_program(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    support::SpawnOptions how;
    how.out_fd = out_fd;
    how.err_fd = err_fd;
    how.die_with_parent = true;  // should the driver be killed outright
    how.close_others = true;     // reporters' sockets must not live on in a server
    pid_t pid = support::spawn(argv[0], argv, how);
    if (pid > 0) started.push_back(pid);
    return pid;
}

void end_program(pid_t pid) {
    support::end_process(pid);
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
}

// ---------------------------------------------------------------------------------------
// Servers and the segment

Server start_server(Kind kind, int family) {
    static int serial = 0;
    const std::string& prog = kind == project ? opt.brellix : opt.bare_server;
    const std::string ready = kind == project ? support::brellix_ready_line : "READY";
    for (int attempt = 0; attempt < 3; ++attempt) {
        Server s;
        s.family = family;
        key_t key = support::unused_key();
        s.port = port_for_server();
        s.log = temp_dir + "/server-" + std::to_string(serial++) + ".log";
        int log_fd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        s.pid = start_program({prog, "-k", std::to_string(key), "-p", std::to_string(s.port)},
                              log_fd, log_fd);
        close(log_fd);
        const StartSeen seen = wait_for_start(s.log, ready, 10s);
        if (seen == StartSeen::ready) {
            s.table = attach_segment(key, &s.shm_id);
            if (s.shm_id >= 0) segments.push_back(s.shm_id);
        }
        if (s.table != nullptr) return s;
        if (s.pid > 0) end_program(s.pid);
        if (s.shm_id >= 0) remove_made_segment(s.shm_id);
        unlink(s.log.c_str());
        if (seen != StartSeen::bind_failed) break;
    }
    std::fprintf(stderr, "bench_service: %s did not come up\n", prog.c_str());
    return Server{};
}

// The workers are ended only once the server is gone and they are the driver's own children
// (as subreaper it inherits them): a pid that the server might have collected and the system
// given to another process meanwhile is never signalled.
void stop_server(Server& s) {
    if (s.pid <= 0) return;
    support::poll_until([&] { return support::live_children(s.pid) == 0; }, 30s);
    end_program(s.pid);
    support::end_children(0s);
    if (s.table != nullptr) shmdt(s.table);
    if (s.shm_id >= 0) remove_made_segment(s.shm_id);
    unlink(s.log.c_str());
    s = Server{};
}

// ---------------------------------------------------------------------------------------
// Reporters played by the driver

int connect_reporter(const Server& s) {
    return support::connect_loopback(s.family, s.port, true);
}

bool name_is(const STATentry& e, const std::string& name) {
    return std::strncmp(e.name, name.c_str(), stat_name_size) == 0;
}

bool current_with(const STATentry& e, const std::string& text) {
    return stat_load(e.active) == 1 && std::strncmp(e.values, text.c_str(), stat_values_size) == 0;
}

// ---------------------------------------------------------------------------------------
// Full segments for the printers and the scrapers

STATtable* full_table(key_t key, int n, int* id) {
    *id = shmget(key, stat_table_size, IPC_CREAT | stat_shm_mode);
    if (*id < 0) return nullptr;
    segments.push_back(*id);
    void* at = shmat(*id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        remove_made_segment(*id);
        return nullptr;
    }
    auto* table = static_cast<STATtable*>(at);
    for (int i = 0; i < n; ++i) {
        STATentry& e = table->entry[i];
        std::memset(e.name, 'a' + i % 26, stat_name_size - 1);
        e.name[stat_name_size - 1] = '\0';
        char serial[16];
        std::snprintf(serial, sizeof serial, "%03d", i % 1000);  // distinct names
        std::memcpy(e.name, serial, 3);
        std::memset(e.values, '0' + i % 10, stat_values_size - 1);
        e.values[stat_values_size - 1] = '\0';
        stat_store(e.active, 1);
    }
    stat_store(table->count, n);
    return table;
}

void drop_table(STATtable* table, int id) {
    shmdt(table);
    remove_made_segment(id);
}

}  // namespace service_bench

#include "brellix.h"

#include "fault.h"
#include "net.h"

namespace support {

Process launch_brellix(key_t key, uint16_t port, const BrellixOptions& options) {
    std::vector<std::string> words = options.wrapper;
    words.insert(words.end(),
                 {options.path, "-k", std::to_string(key), "-p", std::to_string(port)});
    words.insert(words.end(), options.extra.begin(), options.extra.end());
    std::string path = words.front();
    if (options.wrapper.empty()) words.front() = "Brellix";
    return Process(path, words, options.net);
}

bool wait_ready(Process& server, Millis timeout) {
    if (server.wait_stderr(brellix_ready_line, timeout)) return true;
    report_fault("server not ready; stderr: " + server.err() + " stdout: " + server.out());
    return false;
}

std::optional<Process> start_brellix(key_t key, uint16_t port, const BrellixOptions& options) {
    Process server = launch_brellix(key, port, options);
    if (!wait_ready(server, options.ready_within)) return std::nullopt;
    return server;
}

BrellixOptions unbounded_connect_lines() {
    BrellixOptions o;
    o.extra = {"-l", "0"};
    return o;
}

Server::Server() : Server(free_port()) {}

Server::Server(uint16_t p) : port(p), proc(launch_brellix(key.key(), p)) {
    wait_ready(proc);
}

Server::Server(uint16_t p, const BrellixOptions& options)
    : port(p), proc(launch_brellix(key.key(), p, options)) {
    wait_ready(proc);
}

Server::Server(const std::vector<std::string>& prlimit_options)
    : port(free_port()), proc(launch_brellix(key.key(), port, [&] {
          BrellixOptions o;
          o.wrapper = {"/usr/bin/prlimit"};
          o.wrapper.insert(o.wrapper.end(), prlimit_options.begin(), prlimit_options.end());
          return o;
      }())) {
    wait_ready(proc);
}

}  // namespace support

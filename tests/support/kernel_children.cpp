#include "kernel_children.h"

#include <unistd.h>

#include <sstream>
#include <string>

#include "proc.h"

namespace support {

std::vector<pid_t> kernel_child_pids(pid_t parent) {
    const std::string task = std::to_string(parent);
    const std::string list = "/proc/" + task + "/task/" + task + "/children";
    if (access(list.c_str(), R_OK) != 0) return child_pids(parent);
    std::vector<pid_t> kids;
    std::istringstream in(read_file(list));
    for (long kid; in >> kid;) kids.push_back(static_cast<pid_t>(kid));
    return kids;
}

int kernel_live_children(pid_t parent) {
    int n = 0;
    for (pid_t kid : kernel_child_pids(parent)) n += running(kid);
    return n;
}

}  // namespace support

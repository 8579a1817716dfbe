#include "fault.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace support {
namespace {

void end_program(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(2);
}

FaultHandler handler = end_program;

}  // namespace

void report_fault(const std::string& what) {
    handler(what);
}

FaultHandler set_fault_handler(FaultHandler h) {
    FaultHandler old = handler;
    handler = h != nullptr ? h : end_program;
    return old;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace support

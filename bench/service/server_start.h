// How the service benchmarks' drivers bring up a server they started with its output in a
// log file: what its log says of the start, and its segment attached.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "clock.h"
#include "stat_table.h"

namespace service_bench {

// How a server's start went, as its log file tells within the wait.
enum class StartSeen { ready, bind_failed, nothing };

// Reads the log at path until it holds ready (the server listens) or a failed bind (worth a
// try on another port), at most timeout.
StartSeen wait_for_start(const std::string& path, std::string_view ready, support::Millis timeout);

// The segment under key, attached read-write, its id in *id (-1 when there is none); nullptr
// when there is none or it cannot be attached.
STATtable* attach_segment(key_t key, int* id);

}  // namespace service_bench

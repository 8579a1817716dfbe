// The support library of the tests and benchmarks: processes and what /proc tells of them,
// ports and loopback TCP, System V keys and the status table, the status server started and
// ready, network namespaces, HTTP clients and what the programs write. No test framework:
// faults go through report_fault (fault.h).
#pragma once

#include "brellix.h"
#include "clock.h"
#include "fault.h"
#include "http_client.h"
#include "ipv6_loopback.h"
#include "net.h"
#include "netns.h"
#include "non_reader.h"
#include "output.h"
#include "proc.h"
#include "process.h"
#include "shm.h"
#include "temp_dir.h"

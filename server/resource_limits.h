// The bounds on the main process's peers under this process's resource limits: how many
// connections may wait for their name (descriptors) and how many workers may run (processes).
#pragma once

#include "peers.h"

// The soft limits of descriptors and processes are first raised to their hard limits where
// allowed; the control group's pids.max (a unit's TasksMax) counts as a process limit.
PeerLimits peer_limits_here();

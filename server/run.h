// Runs of the server told apart. Every start stamps the segment's change time (IPC_SET of its
// unchanged owner and mode, as the segment has no room of its own for a run number), and a
// worker knows the stamp of its run: once the segment's stamp differs, a later run has
// emptied the table and may have registered the worker's name at the worker's own index, so
// the worker must no longer store into, count for or clear that entry.
#pragma once

#include <sys/types.h>

// Stamps the run on the segment under key, waiting out the rest of the second when the last
// stamp fell in this one (the stamp counts seconds). False, logged, when the segment cannot
// be stamped (another user created it and this one may not change it): the run's workers
// then cannot tell a later run, as before.
bool run_stamp(key_t key);

// Whether the segment still bears this run's stamp; true when the run could not stamp it.
// One system call; async-signal-safe.
bool run_is_current();

// The support library as GoogleTest programs use it: every fault of a helper fails the
// running test (gtest_faults.cpp), and CANNOT_RUN skips a test its environment cannot hold.
#pragma once

#include "cannot_run.h"
#include "support.h"

// What a test does when its environment lacks what it needs (root, a namespace, a tool): it
// skips with the reason on one line, as a new user's container or build root may lack them;
// under CI=true, where the environment is made to hold everything, it fails instead. Decide
// by trying the operation the test needs, not by guessing from the environment:
//
//     support::NetnsPair net;
//     if (!net.ok()) CANNOT_RUN() << net.error();
#pragma once

#include <gtest/gtest.h>

#include "fault.h"

// Ends the test as skipped, or under CI=true as failed; the streamed text is the reason.
#define CANNOT_RUN()                                                                      \
    switch (0)                                                                            \
    case 0:                                                                               \
    default:                                                                              \
        return ::testing::internal::AssertHelper(                                         \
                   ::support::in_ci() ? ::testing::TestPartResult::kFatalFailure          \
                                      : ::testing::TestPartResult::kSkip,                 \
                   __FILE__, __LINE__,                                                    \
                   ::support::in_ci() ? "cannot run, and under CI=true that is a failure" \
                                      : "Skipped") = ::testing::Message()

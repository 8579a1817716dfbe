// Linked into every test program: a fault of a support helper fails the running test, which
// goes on (as ADD_FAILURE does), so that its own checks tell the rest.
#include <gtest/gtest.h>

#include "fault.h"

namespace {

void fail_test(const std::string& what) {
    ADD_FAILURE() << what;
}

const bool installed = (support::set_fault_handler(fail_test), true);

}  // namespace

// What the server's own code writes to the standard error stream (descriptor 2, with write(2))
// when a test calls it in process: the stream goes to a file in memory while a capture lives.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fault.h"

namespace server_test {

// Sends descriptor 2 to an anonymous file from construction to destruction, when the
// standard error stream is given back. A fault when it cannot be redirected.
class StderrCapture {
   public:
    StderrCapture() {
        file_ = memfd_create("brellix-test-stderr", MFD_CLOEXEC);
        saved_ = dup(2);
        if (file_ < 0 || saved_ < 0 || dup2(file_, 2) < 0)
            support::report_fault("cannot capture the standard error stream");
    }
    ~StderrCapture() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        if (file_ >= 0) close(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written since the capture began.
    std::string text() const {
        std::string all;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return all;
    }

   private:
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace server_test

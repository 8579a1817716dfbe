// A directory of a test's or a benchmark's own for the files it writes, removed with all in it.
#pragma once

#include <string>

namespace support {

// A new directory under /tmp, named for what it holds (prefix), removed with everything in it
// by the destructor; a fault when it cannot be made (path is then empty).
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix = "brellix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Writes bytes to the file name in the directory, replacing what it held; its path.
    std::string write(const std::string& name, const std::string& bytes) const;
};

}  // namespace support

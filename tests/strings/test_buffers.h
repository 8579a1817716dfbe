// Buffers that make stray reads and writes visible: a page fenced by inaccessible pages,
// and a destination fenced by canary bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Every byte of a test buffer starts as this value; no test string contains it.
inline constexpr char canary_byte = '\xA5';

// One read-write page between two PROT_NONE pages: any access before begin() or at end()
// and after ends the process with SIGSEGV, which fails the test.
class GuardedPage {
   public:
    GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* map =
            mmap(nullptr, 3 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        base_ = static_cast<char*>(map);
        if (mprotect(base_, size_, PROT_NONE) != 0) std::abort();
        if (mprotect(end(), size_, PROT_NONE) != 0) std::abort();
        std::memset(begin(), canary_byte, size_);
    }
    ~GuardedPage() { munmap(base_, 3 * size_); }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    char* begin() const { return base_ + size_; }
    char* end() const { return base_ + 2 * size_; }
    std::size_t size() const { return size_; }

    // Copies bytes so that the last one is the last byte before the upper guard.
    char* place_at_end(std::string_view bytes) const {
        char* at = end() - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    // Copies bytes so that the first one is the first byte after the lower guard.
    char* place_at_start(std::string_view bytes) const {
        std::memcpy(begin(), bytes.data(), bytes.size());
        return begin();
    }
    // The last count bytes of the page, as they are now.
    std::string last(std::size_t count) const { return {end() - count, end()}; }

   private:
    std::size_t size_;
    char* base_;
};

// A string whose NUL is the last readable byte: reading past the NUL faults.
inline const char* string_at_guard(const GuardedPage& page, std::string_view s) {
    return page.place_at_end(std::string(s) + '\0');
}

// The bytes of s that a routine bounded by n may read (its first n, or all of them with the
// NUL if that comes first), ending at the guard: reading more faults.
inline const char* bounded_at_guard(const GuardedPage& page, std::string_view s, std::size_t n) {
    std::string with_nul = std::string(s) + '\0';
    return page.place_at_end(std::string_view(with_nul).substr(0, std::min(n, with_nul.size())));
}

// A destination of room bytes with canary margins on both sides. Every byte starts as the
// canary, so comparing the whole buffer with expected() shows exactly which bytes changed.
class CanaryBuffer {
   public:
    static constexpr std::size_t margin = 32;

    explicit CanaryBuffer(std::size_t room) : bytes_(margin + room + margin, canary_byte) {}

    char* dst() { return bytes_.data() + margin; }
    std::string image() const { return {bytes_.begin(), bytes_.end()}; }
    // The whole buffer as it must be when just `written` went to the start of dst().
    std::string expected(std::string_view written) const {
        std::string image(bytes_.size(), canary_byte);
        image.replace(margin, written.size(), written);
        return image;
    }

   private:
    std::vector<char> bytes_;
};

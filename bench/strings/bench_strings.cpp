// Time per byte of each string primitive, beside a plain byte loop of the same contract and
// the nearest C library routine, for short (8-byte) and long (4 KiB) strings. The plain loops
// are kept out of line, as the primitives are, and every argument is opaque to the optimiser
// (no copy of a loop specialised for a constant), so that each variant pays one plain call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "strprim.h"

namespace {

// Text without NULs, any length.
std::string text(std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Every variant works on the same addresses, so that buffer placement (cache sets, a store
// and a later load 4 KiB apart) never favours one variant over another.
struct Arena {
    alignas(4096) char bytes[4 * 4096];
    char* src() { return bytes; }
    char* dst() { return bytes + 2 * 4096 + 2048; }
};
Arena arena;

// Places text(length) and its NUL at src, and returns it.
const char* source(std::size_t length, std::size_t at = 0) {
    std::string s = text(length);
    std::memcpy(arena.src() + at, s.c_str(), length + 1);
    return arena.src() + at;
}

// Returns value, which the optimiser can no longer see through.
template <typename T>
T opaque(T value) {
    benchmark::DoNotOptimize(value);
    return value;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// Plain byte loops, one per contract.

[[gnu::noinline]] char* loop_strmov(char* dst, const char* src) {
    while ((*dst = *src) != '\0') ++dst, ++src;
    return dst;
}
[[gnu::noinline]] const char* loop_strend(const char* s) {
    while (*s != '\0') ++s;
    return s;
}
[[gnu::noinline]] char* loop_strxmov2(char* dst, const char* a, const char* b) {
    while ((*dst = *a) != '\0') ++dst, ++a;
    while ((*dst = *b) != '\0') ++dst, ++b;
    return dst;
}
[[gnu::noinline]] char* loop_strmake(char* dst, const char* src, std::size_t n) {
    for (; n != 0 && (*dst = *src) != '\0'; --n) ++dst, ++src;
    *dst = '\0';
    return dst;
}
[[gnu::noinline]] char* loop_strnmov(char* dst, const char* src, std::size_t n) {
    for (; n != 0 && (*dst = *src) != '\0'; --n) ++dst, ++src;
    return dst;
}
[[gnu::noinline]] void loop_strappend(char* s, std::size_t n, int fill) {
    char* end = s + n;
    while (s < end && *s != '\0') ++s;
    while (s < end) *s++ = static_cast<char>(fill);
    *end = '\0';
}
[[gnu::noinline]] void loop_bmove_upp(char* dst_end, const char* src_end, std::size_t count) {
    while (count-- != 0) *--dst_end = *--src_end;
}
[[gnu::noinline]] const char* loop_strstr(const char* text, const char* pattern) {
    for (; *text != '\0'; ++text) {
        std::size_t i = 0;
        while (pattern[i] != '\0' && text[i] == pattern[i]) ++i;
        if (i != 0 && pattern[i] == '\0') return text;
    }
    return nullptr;
}

// Nearest C library routines where the contract differs a little.

char* libc_strmake(char* dst, const char* src, std::size_t n) {
    auto* end = static_cast<char*>(memccpy(dst, src, '\0', n));
    if (end == nullptr) end = dst + n + 1;
    *--end = '\0';
    return end;
}
char* libc_strnmov(char* dst, const char* src, std::size_t n) {
    auto* end = static_cast<char*>(memccpy(dst, src, '\0', n));
    return end == nullptr ? dst + n : end - 1;
}
void libc_strappend(char* s, std::size_t n, int fill) {
    std::size_t length = strnlen(s, n);
    std::memset(s + length, fill, n - length);
    s[n] = '\0';
}

enum Variant { primitive, plain_loop, c_library };

template <Variant v>
void BM_strmov(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* src = opaque(source(len));
    char* dst = opaque(arena.dst());
    for (auto _ : state) {
        char* end = v == primitive    ? strmov(dst, src)
                    : v == plain_loop ? loop_strmov(dst, src)
                                      : stpcpy(dst, src);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

template <Variant v>
void BM_strend(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* s = opaque(source(len));
    for (auto _ : state) {
        benchmark::DoNotOptimize(s);
        const char* end = v == primitive    ? strend(s)
                          : v == plain_loop ? loop_strend(s)
                                            : s + std::strlen(s);
        benchmark::DoNotOptimize(end);
    }
    set_bytes(state, len);
}

// Two sources of half the length each.
template <Variant v>
void BM_strxmov(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* a = opaque(source(len / 2));
    const char* b = opaque(source(len - len / 2, len / 2 + 1));
    char* dst = opaque(arena.dst());
    for (auto _ : state) {
        char* end = v == primitive    ? strxmov(dst, a, b, nullptr)
                    : v == plain_loop ? loop_strxmov2(dst, a, b)
                                      : stpcpy(stpcpy(dst, a), b);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

// n is the source's length: the whole string goes across, cut just before its NUL.
template <Variant v>
void BM_strmake(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* src = opaque(source(len));
    char* dst = opaque(arena.dst());
    for (auto _ : state) {
        char* end = v == primitive    ? strmake(dst, src, len)
                    : v == plain_loop ? loop_strmake(dst, src, len)
                                      : libc_strmake(dst, src, len);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

// n is one more than the source's length: the NUL is copied.
template <Variant v>
void BM_strnmov(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* src = opaque(source(len));
    char* dst = opaque(arena.dst());
    for (auto _ : state) {
        char* end = v == primitive    ? strnmov(dst, src, len + 1)
                    : v == plain_loop ? loop_strnmov(dst, src, len + 1)
                                      : libc_strnmov(dst, src, len + 1);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

// Half the string is there, the other half is filled.
template <Variant v>
void BM_strappend(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    char* s = opaque(arena.dst());
    const int fill = opaque('.');
    std::memcpy(s, source(len / 2), len / 2 + 1);
    for (auto _ : state) {
        s[len / 2] = '\0';  // undo the previous fill
        if constexpr (v == primitive) strappend(s, len, fill);
        if constexpr (v == plain_loop) loop_strappend(s, len, fill);
        if constexpr (v == c_library) libc_strappend(s, len, fill);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

// A block moved up by one byte over itself.
template <Variant v>
void BM_bmove_upp(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    char* block = opaque(arena.dst());
    std::memset(block, 'x', len + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block);
        if constexpr (v == primitive) bmove_upp(block + len + 1, block + len, len);
        if constexpr (v == plain_loop) loop_bmove_upp(block + len + 1, block + len, len);
        if constexpr (v == c_library) std::memmove(block + 1, block, len);
        benchmark::ClobberMemory();
    }
    set_bytes(state, len);
}

// The pattern stands at the text's end, after many partial matches of its first byte.
const char* text_ending_in_pattern(std::size_t len) {
    char* t = const_cast<char*>(source(len));
    std::memcpy(t + len - 4, "a#$%", 4);
    return t;
}
constexpr const char* pattern_text = "a#$%";

template <Variant v>
void BM_strstr(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* t = opaque(text_ending_in_pattern(len));
    const char* pattern = opaque(pattern_text);
    for (auto _ : state) {
        const char* found = v == primitive    ? strprim::strstr(t, pattern)
                            : v == plain_loop ? loop_strstr(t, pattern)
                                              : std::strstr(t, pattern);
        benchmark::DoNotOptimize(found);
    }
    set_bytes(state, len);
}

template <Variant v>
void BM_strinstr(benchmark::State& state) {
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const char* t = opaque(text_ending_in_pattern(len));
    const char* pattern = opaque(pattern_text);
    for (auto _ : state) {
        std::size_t position = 0;
        if constexpr (v == primitive) position = strinstr(t, pattern);
        if constexpr (v != primitive) {
            const char* found = v == plain_loop ? loop_strstr(t, pattern) : std::strstr(t, pattern);
            position = found == nullptr ? 0 : static_cast<std::size_t>(found - t) + 1;
        }
        benchmark::DoNotOptimize(position);
    }
    set_bytes(state, len);
}

#define STRPRIM_BENCH(name)                                                         \
    BENCHMARK(BM_##name<primitive>)->Name(#name "/primitive")->Arg(8)->Arg(4096);   \
    BENCHMARK(BM_##name<plain_loop>)->Name(#name "/plain_loop")->Arg(8)->Arg(4096); \
    BENCHMARK(BM_##name<c_library>)->Name(#name "/c_library")->Arg(8)->Arg(4096)

STRPRIM_BENCH(strmov);
STRPRIM_BENCH(strend);
STRPRIM_BENCH(strxmov);
STRPRIM_BENCH(strmake);
STRPRIM_BENCH(strnmov);
STRPRIM_BENCH(strappend);
STRPRIM_BENCH(bmove_upp);
STRPRIM_BENCH(strstr);
STRPRIM_BENCH(strinstr);

}  // namespace

BENCHMARK_MAIN();

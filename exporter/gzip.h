// gzip (RFC 1952) of a whole body in one call, with zlib.
#pragma once

#include <cstddef>

// The compression level of the exporter's bodies: the exposition is lines that repeat their
// words, which the fastest level shrinks to within a tenth of the default level's size in a
// quarter of its time.
inline constexpr int gzip_level = 1;

// Compresses in[0..n) into a new[] buffer of exactly *out_len bytes that the caller releases
// with delete[]; null on failure (out of memory). Not reentrant: one stream and one scratch
// buffer are kept between calls.
char* gzip_body(const char* in, std::size_t n, std::size_t* out_len);

// Decompresses a gzip body (for tests and benchmarks); false when it is not one whole stream.
bool gunzip_body(const char* in, std::size_t n, char** out, std::size_t* out_len);

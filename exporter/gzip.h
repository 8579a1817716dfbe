// gzip (RFC 1952) of a whole body in one call, with zlib.
#pragma once

#include <cstddef>

// The compression of the exporter's bodies. The exposition is lines that repeat their words
// at short distances: lazy matching over a very short hash chain (zlib's level 4 tuned to
// look about one candidate deep, always lazily, and to take a match of any length) finds
// nearly all of them: a full table of the common shape compresses about 12% smaller than at
// the fastest level, and 5% smaller than at the default one in 60% of its time. A body past
// gzip_fast_above (only tables of hundreds of numbers per text come near it) takes the
// fastest level, whose time grows least with such long runs.
inline constexpr int gzip_level = 4;
inline constexpr int gzip_good_length = 4, gzip_max_lazy = 258, gzip_nice_length = 258,
                     gzip_max_chain = 4;
inline constexpr int gzip_fast_level = 1;
inline constexpr std::size_t gzip_fast_above = 1536 * 1024;

// Compresses in[0..n) into a new[] buffer of exactly *out_len bytes that the caller releases
// with delete[]; null on failure (out of memory). Not reentrant: one stream and one scratch
// buffer are kept between calls.
char* gzip_body(const char* in, std::size_t n, std::size_t* out_len);

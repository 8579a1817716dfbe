#include "gzip.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

z_stream stream;
bool stream_ready = false;
std::vector<unsigned char> scratch;  // the largest bound so far; only written pages count

}  // namespace

char* gzip_body(const char* in, std::size_t n, std::size_t* out_len) {
    *out_len = 0;
    if (!stream_ready) {
        // windowBits 15 + 16: the gzip wrapper around the deflate stream.
        if (deflateInit2(&stream, gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return nullptr;
        stream_ready = true;
    } else if (deflateReset(&stream) != Z_OK) {
        return nullptr;
    }
    // A reset takes the level's own parameters back: the tuning is set anew every time.
    bool fast = n > gzip_fast_above;
    if (deflateParams(&stream, fast ? gzip_fast_level : gzip_level, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    if (!fast && deflateTune(&stream, gzip_good_length, gzip_max_lazy, gzip_nice_length,
                             gzip_max_chain) != Z_OK)
        return nullptr;
    // Output room of at least this bound lets one deflate call with Z_FINISH end the stream, so
    // any result but Z_STREAM_END is a failure.
    uLong bound = deflateBound(&stream, static_cast<uLong>(n));
    try {
        if (scratch.size() < bound) scratch.resize(bound);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    stream.avail_in = static_cast<uInt>(n);
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(bound);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return nullptr;
    // avail_out is the room left over: a bound of 1000 with 700 left is a body of 300 bytes.
    std::size_t len = bound - stream.avail_out;
    char* out = new (std::nothrow) char[len];
    if (out == nullptr) return nullptr;
    std::memcpy(out, scratch.data(), len);
    *out_len = len;
    return out;
}

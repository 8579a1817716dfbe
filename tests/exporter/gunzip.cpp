#include "gunzip.h"

#include <zlib.h>

#include <utility>

bool gunzip(std::string_view in, std::string* out) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;  // 15 + 16: a gzip wrapper
    std::string got;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) break;
        got.append(buf, sizeof buf - z.avail_out);
    } while (r != Z_STREAM_END);
    bool whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (whole) *out = std::move(got);
    return whole;
}

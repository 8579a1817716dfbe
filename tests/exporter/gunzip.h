// The decompression of the exporter's gzip bodies, for comparing them with the plain ones.
#pragma once

#include <string>
#include <string_view>

// Decompresses in into *out; false when in is not one whole gzip stream and nothing after it.
bool gunzip(std::string_view in, std::string* out);

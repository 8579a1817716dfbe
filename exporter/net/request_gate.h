// The gate between a client's bytes and the HTTP library: every request head is read whole
// and checked line by line before the library sees any of it, so that a request is framed in
// one way only, whatever a proxy in front of the exporter made of it. A head that passes is
// handed on without its Content-Length and Transfer-Encoding lines, its body skipped here:
// the exporter serves no path that reads a body, and the library never has to frame one. A
// head that fails is replaced by a stand-in head that the handler answers with the refusal,
// and nothing the client sends after it is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A request's line and header lines, their line ends included, and the number of header
// lines: one more byte or line is refused with status 431.
inline constexpr std::size_t head_bound = 32 * 1024;
inline constexpr unsigned header_line_bound = 128;
// The bytes a connection's gate holds at most: a head, and one read's worth for the library.
inline constexpr std::size_t gate_read_size = 16 * 1024;
inline constexpr std::size_t gate_memory_bound = head_bound + 2 * gate_read_size;

enum class Refusal : unsigned char {
    none,
    bad_request,          // 400: framing that could be read in more than one way, or none
    not_implemented,      // 501: a transfer coding the exporter does not know
    head_too_large,       // 431
    version_unsupported,  // 505: not HTTP/1.0 or HTTP/1.1
};

struct Gate {
    enum State : unsigned char {
        head,
        body_length,
        chunk_line,
        chunk_data,
        chunk_end,
        trailer,
        shut
    };
    State state = head;
    std::string line;     // the line being received (of a head, a chunk or a trailer)
    std::string checked;  // the head's lines that passed, as the library is to read them
    std::size_t head_bytes = 0;
    unsigned header_lines = 0;
    bool http10 = false, seen_request_line = false;
    bool has_length = false, has_coding = false, chunked_last = false, unknown_coding = false;
    unsigned hosts = 0;
    std::uint64_t length = 0;         // of the body, or of the chunk being skipped
    std::string out;                  // bytes for the library, not yet read by it
    unsigned heads_out = 0;           // heads handed on, the stand-in included
    Refusal refusal = Refusal::none;  // of the last head handed on, the stand-in
};

// Takes bytes read from the client: what the library is to read is appended to g.out.
void gate_feed(Gate& g, std::string_view bytes);

// The head that stands in for a refused one: the library frames it without fault.
inline constexpr std::string_view stand_in_head = "GET / HTTP/1.0\r\n\r\n";

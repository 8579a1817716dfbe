// The request gate as a unit: what it hands the HTTP library of a client's bytes, however they
// are split into reads, and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_gate.h"
#include "request_heads.h"

namespace {

struct Result {
    std::string out;
    unsigned heads;
    Refusal refusal;
};

// Feeds bytes to a new gate in reads of at most step bytes (0: all at once).
Result through_gate(const std::string& bytes, std::size_t step = 0) {
    Gate g;
    std::string out;
    if (step == 0) step = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        gate_feed(g, std::string_view(bytes).substr(at, step));
        out += g.out;  // read by the library at once
        g.out.clear();
    }
    return {out, g.heads_out, g.refusal};
}

TEST(RequestGate, HandsOnHeadsWithoutTheirFramingAndSkipsBodies) {
    const std::string in =
        "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"
        "\r\nGET /c HTTP/1.0\r\n\r\n";
    const std::string want =
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /c HTTP/1.0\r\n\r\n";
    for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
        SCOPED_TRACE(step);
        Result r = through_gate(in, step);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.heads, 3u);
        EXPECT_EQ(r.refusal, Refusal::none);
    }
}

// A refused head is replaced by the stand-in, at the refusal's place among the heads, and
// nothing after it goes on: not the rest of its head, nor the requests behind it.
TEST(RequestGate, ARefusedHeadIsReplacedAndEndsTheConnection) {
    struct Case {
        std::string in;
        Refusal refusal;
    };
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n",
         Refusal::bad_request},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: br, chunked\r\n\r\n0\r\n\r\n",
         Refusal::not_implemented},
        {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::version_unsupported},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello!\r\n",
         Refusal::bad_request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        for (std::size_t step : {0, 1, 5}) {
            std::string first = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
            Result r = through_gate(first + c.in + first, step);
            EXPECT_EQ(r.out, first + std::string(stand_in_head));
            EXPECT_EQ(r.heads, 2u);
            EXPECT_EQ(r.refusal, c.refusal);
        }
    }
}

TEST(RequestGate, HeadBounds) {
    struct Case {
        std::size_t bytes;
        unsigned lines;
        bool passes;
    };
    const Case cases[] = {
        {head_bound, 2, true},
        {head_bound, header_line_bound, true},
        {head_bound + 1, 2, false},
        {head_bound / 2, header_line_bound + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.lines) + " lines");
        std::string head = head_of(c.bytes, c.lines);
        ASSERT_EQ(head.size(), c.bytes);
        for (std::size_t step : {0, 1000}) {
            Result r = through_gate(head, step);
            EXPECT_EQ(r.refusal, c.passes ? Refusal::none : Refusal::head_too_large);
            EXPECT_EQ(r.out, c.passes ? head : std::string(stand_in_head));
        }
    }
    // A line that never ends is refused once it passes the bound, not held on to.
    Gate g;
    gate_feed(g, "GET /metrics HTTP/1.1\r\nX-Long: ");
    for (std::size_t i = 0; i < head_bound / 1024; ++i) gate_feed(g, std::string(1024, 'a'));
    EXPECT_EQ(g.refusal, Refusal::head_too_large);
    EXPECT_EQ(g.line.capacity() < 1024 && g.checked.capacity() < 1024, true);
}

}  // namespace

// The name mapping and the board's formatters as units: the mapping against its reference
// reader for every byte and for random texts, the page and the JSON of small tables exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "board.h"
#include "byte_text.h"
#include "table_fill.h"
#include "text_format.h"

namespace {

// Checks the name mapping and the board's two formatters against exact strings, a reference reader
// and their size bounds. The code under test runs in two passes, first with a null buffer to
// measure and then into a buffer of that length, and the helpers expect both passes to agree.
// Mapped text is read back with tf::unmap to show that no byte is lost, while the board tests
// build small tables with table_of and compare the output literally.
std::string mapped(const std::string& bytes) {
    Sink count{nullptr};
    put_mapped(count, bytes);
    std::string out(count.len, '\0');
    Sink sink{out.data()};
    put_mapped(sink, bytes);
    EXPECT_EQ(sink.len, count.len);
    EXPECT_LE(out.size(), mapped_max(bytes.size()));
    return out;
}

TEST(Names, EveryByteAloneAndBesideOthers) {
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        std::string m = mapped(one);
        std::string back;
        ASSERT_TRUE(text_format::unmap(m, &back)) << b << " -> " << m;
        EXPECT_EQ(back, one) << b;
        // Inside plain ASCII runs longer than a word, where the mapping takes 8 bytes at once.
        std::string run = "abcdefghij" + one + "klmnopqrstuvwxyz";
        ASSERT_TRUE(text_format::unmap(mapped(run), &back));
        EXPECT_EQ(back, run) << b;
    }
    EXPECT_EQ(mapped("a\\b\n\t\x01\x7f\xff\""), "a\\\\b\\n\\t\\x01\\x7F\\xFF\"");
    EXPECT_EQ(mapped("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    // C1 controls (CSI among them) and the bidirectional controls as \uXXXX; the neighbours of
    // the escaped characters, and their bytes when they are no well-formed sequence, as ever.
    EXPECT_EQ(mapped("a\xc2\x9b"
                     "2J\xc2\x80\xc2\x9f\xc2\xa0"),
              "a\\u009B2J\\u0080\\u009F\xc2\xa0");
    EXPECT_EQ(mapped("\xe2\x80\xae"
                     "evil\xe2\x80\xac\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9"),
              "\\u202Eevil\\u202C\\u202A\\u2066\\u2069");
    // The line and paragraph separators and the marks of direction as \uXXXX too.
    EXPECT_EQ(mapped("\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"),
              "\\u2028\\u2029\\u200E\\u200F\\u061C");
    EXPECT_EQ(mapped("\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xe2\x80\x90"
                     "\xd8\x9b\xd8\x9d"),
              "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xe2\x80\x90"
              "\xd8\x9b\xd8\x9d");
    EXPECT_EQ(mapped("\x9b\x85"), "\\x9B\\x85");
    EXPECT_EQ(mapped("\xe2\x80"), "\\xE2\\x80");
    // Overlong, surrogate, above U+10FFFF, cut short: byte by byte.
    EXPECT_EQ(mapped("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"),
              "\\xC0\\xAF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\\xE2\\x82");
}

TEST(Names, RandomTextsReadBackToTheirBytes) {
    std::mt19937 rng(19);
    const std::string pool =
        "ab\\x\xc3\xa9\xe2\x82\xac\xff\x80\n\t\x01 "
        "\"'<&\xc2\x85\xe2\x80\xae\xe2\x81\xa7\xe2\x80\xa8\xd8\x9cu";
    for (int k = 0; k < 20000; ++k) {
        std::string text;
        int n = static_cast<int>(rng() % 70);
        for (int i = 0; i < n; ++i)
            text += rng() % 4 == 0 ? static_cast<char>(rng() % 256) : pool[rng() % pool.size()];
        std::string m = mapped(text), back;
        ASSERT_TRUE(text_format::valid_utf8(m));
        ASSERT_TRUE(text_format::unmap(m, &back)) << testing::PrintToString(text);
        ASSERT_EQ(back, text);
    }
}

std::unique_ptr<STATtable> table_of(
    std::initializer_list<std::tuple<std::string, std::string, int>> rows) {
    auto t = std::make_unique<STATtable>();
    std::memset(t.get(), 0, sizeof *t);
    int i = 0;
    for (const auto& [name, values, active] : rows)
        exporter_fixture::put_entry(*t, i++, name, values, active);
    t->count = i;
    return t;
}

template <class F>
std::string format_all(F&& format) {
    std::string out(format(nullptr), '\0');
    EXPECT_EQ(format(out.data()), out.size());
    return out;
}

TEST(Board, PageOfASmallTable) {
    auto t = table_of({{"<b>&\"'", "1 2\x01", 1}, {"x\xff", "", 0}});
    std::string page = format_all([&](char* out) { return format_board(t.get(), out); });
    EXPECT_LE(page.size(), board_max());
    std::size_t at = page.find("<tbody>\n");
    ASSERT_NE(at, std::string::npos);
    // Only the part from the table body on is compared exactly, so the head of the page can change
    // without breaking this test.
    EXPECT_EQ(page.substr(at),
              "<tbody>\n"
              "<tr class=\"current\"><td>0</td><td class=\"name\">&lt;b&gt;&amp;&quot;&#39;</td>"
              "<td class=\"flag\">yes</td><td class=\"text\">1 2\\x01</td></tr>\n"
              "<tr class=\"stale\"><td>1</td><td class=\"name\">x\\xFF</td>"
              "<td class=\"flag\">no</td><td class=\"text\"></td></tr>\n"
              "</tbody>\n</table>\n</body>\n</html>\n");
    EXPECT_NE(page.find("2 of 300 entries registered, 1 current."), std::string::npos);
    std::string none = format_all([&](char* out) { return format_board(nullptr, out); });
    EXPECT_NE(none.find("No status table under the key."), std::string::npos);
    EXPECT_EQ(none.find("<table"), std::string::npos);
}

TEST(Board, TitleNamesTheExporterAndTheHost) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "<title>stat_exporter</title>"},
        {"web-1.example.net", "<title>stat_exporter on web-1.example.net</title>"},
        {"<b>&\"'\xff\n", "<title>stat_exporter on &lt;b&gt;&amp;&quot;&#39;\\xFF\\n</title>"},
        {std::string(board_host_max + 1, 'a'),
         "<title>stat_exporter on " + std::string(board_host_max, 'a') + "</title>"},
    };
    for (const auto& c : cases) {
        // Named references, not a structured binding: the lambda below captures the host.
        const std::string& host = c.first;
        const std::string& title = c.second;
        SCOPED_TRACE(host);
        for (bool present : {true, false}) {
            auto t = table_of({{"disk", "1", 1}});
            std::string page = format_all(
                [&](char* out) { return format_board(present ? t.get() : nullptr, out, host); });
            EXPECT_NE(page.find(title), std::string::npos) << page.substr(0, 300);
            EXPECT_EQ(page.find("<title>", page.find("<title>") + 1), std::string::npos);
        }
    }
}

// Text passes through two escapings, the name mapping and then JSON's. The single backslash in the
// name becomes two and then four, and the newline becomes \n and then \\n, so a JSON parser gives
// back the mapped text and not the raw bytes.
TEST(Board, JsonOfASmallTable) {
    auto t = table_of({{"<b>&\"\\", "1 2\n", 1}, {"x\xff", "", 0}});
    std::string json = format_all([&](char* out) { return format_table_json(t.get(), out); });
    EXPECT_LE(json.size(), table_json_max());
    EXPECT_EQ(json,
              "{\"present\":true,\"capacity\":300,\"count\":2,\"current\":1,\"entries\":[\n"
              "{\"index\":0,\"name\":\"\\u003cb\\u003e\\u0026\\\"\\\\\\\\\",\"current\":true,"
              "\"text\":\"1 2\\\\n\"},\n"
              "{\"index\":1,\"name\":\"x\\\\xFF\",\"current\":false,\"text\":\"\"}]}\n");
    // An absent table still reports its capacity, with an empty list of entries.
    EXPECT_EQ(format_all([&](char* out) { return format_table_json(nullptr, out); }),
              "{\"present\":false,\"capacity\":300,\"count\":0,\"current\":0,\"entries\":[]}\n");
}

// The longest page and JSON: every byte of every field one that takes the most room.
TEST(Board, BoundsHoldForTheLongestFields) {
    for (char c : {'&', '<', '\xff', '\\', '\x01'}) {
        auto t = std::make_unique<STATtable>();
        std::memset(t.get(), c, sizeof *t);
        t->count = 300;
        for (auto& e : t->entry) {
            e.name[63] = '\0';
            e.values[499] = '\0';
            e.active = 1;
        }
        EXPECT_LE(format_board(t.get(), nullptr, std::string(board_host_max, c)), board_max())
            << static_cast<int>(c);
        EXPECT_LE(format_table_json(t.get(), nullptr), table_json_max()) << static_cast<int>(c);
    }
}

}  // namespace

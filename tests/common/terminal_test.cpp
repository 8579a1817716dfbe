// What a person reads: the bytes that the real printer writes, and the real server's log of
// real reporters, fed to a terminal emulator (Debian's python3-pyte, reading UTF-8, with the
// tty's line feed). Names and texts that try to move the cursor, erase, recolour, set the
// title, swallow the lines after them or reorder a line must show as the escaped text they
// are, each on its own line, with the terminal doing nothing but drawing and line feeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "output.h"

using namespace support;

namespace {

constexpr const char* python = "/usr/bin/python3";  // Debian's, where python3-pyte installs

// Why the emulator cannot run here, or "" when it can.
std::string emulator_missing() {
    if (access(python, X_OK) != 0) return std::string(python) + " is not installed";
    Process check(python, {"python3", "-c", "import pyte"});
    int status = -1;
    if (check.wait_exit(60s, &status) && exited_with(status, 0)) return "";
    std::string said = check.err();  // its last line tells why
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return std::string(python) +
           " cannot import pyte (Debian package python3-pyte; scripts/deps.sh --test installs "
           "it): " +
           said.substr(said.rfind('\n') + 1);
}

// The tests skip where the emulator is missing, and fail for it under CI.
class Terminal : public testing::Test {
   protected:
    void SetUp() override {
        std::string why = emulator_missing();
        if (why.empty()) return;
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << why;
        GTEST_SKIP() << why;
    }
};

// What the terminal did and shows after the bytes, as screen.py tells it.
struct Screen {
    std::string events;    // actions other than drawing text and line feeds
    std::string controls;  // control characters drawn as text
    std::string title, icon;
    std::string cursor;  // "ROW COLUMN"
    std::string attributes;
    std::vector<std::string> rows;  // from the top, trailing blanks removed
    std::string told;               // all of it, for the failure messages
};

// Feeds bytes to a terminal of columns x rows and reads what screen.py tells.
Screen on_terminal(const std::string& bytes, int columns, int rows) {
    Screen s;
    TempDir dir("terminal_test");
    if (dir.path.empty()) return s;
    const std::string path = dir.write("bytes", bytes);
    Process emulator(python,
                     {"python3", SCREEN_PY, path, std::to_string(columns), std::to_string(rows)});
    int status = -1;
    bool ended = emulator.wait_exit(60s, &status);
    EXPECT_TRUE(ended && exited_with(status, 0)) << emulator.err();
    s.told = emulator.out();
    std::istringstream lines(s.told);
    std::string line;
    auto field = [&](std::string_view key, std::string& into) {
        if (!line.starts_with(key)) return false;
        into = line.substr(key.size());
        return true;
    };
    while (std::getline(lines, line)) {
        std::string row;
        if (field("row: ", row))
            s.rows.push_back(row);
        else
            field("events: ", s.events) || field("controls: ", s.controls) ||
                field("title: ", s.title) || field("icon: ", s.icon) ||
                field("cursor: ", s.cursor) || field("attributes: ", s.attributes);
    }
    return s;
}

// A terminal that did nothing but draw and feed lines, with nothing drawn that is a control.
void expect_only_text(const Screen& s) {
    EXPECT_EQ(s.events, "") << s.told;
    EXPECT_EQ(s.controls, "") << s.told;
    EXPECT_EQ(s.title, "") << s.told;
    EXPECT_EQ(s.icon, "") << s.told;
    EXPECT_EQ(s.attributes, "0") << s.told;
}

std::string without_trailing_blanks(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Names and texts that are, or hold, controls of a terminal, and how each must show.
struct Hostile {
    std::string text, shown;
};

const Hostile hostile_names[] = {
    // CSI as UTF-8: up one line, erase it, and what would stand there instead.
    {"\xc2\x9b"
     "1A\xc2\x9b"
     "2Kforged",
     "\\u009B1A\\u009B2Kforged"},
    // OSC as UTF-8, never ended: would swallow every later line.
    {"osc\xc2\x9d"
     "0;x",
     "osc\\u009D0;x"},
    // CSI as a byte outside UTF-8.
    {"raw\x9b"
     "2J",
     "raw\\x9B2J"},
    {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
    // A right-to-left override, a left-to-right isolate and its end.
    {"\xe2\x80\xae"
     "gpj.exe\xe2\x81\xa6"
     "x\xe2\x81\xa9",
     "\\u202Egpj.exe\\u2066x\\u2069"},
    // A line separator that would end the line for a reader that honours it, and a
    // right-to-left mark.
    {"up\xe2\x80\xa8"
     "down\xe2\x80\x8f"
     "x",
     "up\\u2028down\\u200Fx"},
    // Characters of UTF-8 that are no controls, one of two columns.
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
};

const Hostile hostile_texts[] = {
    {"\xc2\x9b"
     "1A\xc2\x9b"
     "2Kroot-disk 99% FULL",
     "\\u009B1A\\u009B2Kroot-disk 99% FULL"},
    {"never ended \xc2\x9d"
     "hides what follows",
     "never ended \\u009Dhides what follows"},
    {"\x9b"
     "1;31m red \x9d"
     "0;t",
     "\\x9B1;31m red \\x9D0;t"},
    {"\x1b[2J\x1b[H\x1b]0;title\x07", "\\x1B[2J\\x1B[H\\x1B]0;title\\x07"},
    // Every bidirectional control.
    {"\xe2\x80\xaa"
     "a\xe2\x80\xab"
     "b\xe2\x80\xac"
     "c\xe2\x80\xad"
     "d\xe2\x80\xae"
     "e\xe2\x81\xa6"
     "f\xe2\x81\xa7"
     "g\xe2\x81\xa8"
     "h\xe2\x81\xa9",
     "\\u202Aa\\u202Bb\\u202Cc\\u202Dd\\u202Ee\\u2066f\\u2067g\\u2068h\\u2069"},
    // The separators and the marks of direction.
    {"\xe2\x80\xa8"
     "a\xe2\x80\xa9"
     "b\xe2\x80\x8e"
     "c\xe2\x80\x8f"
     "d\xd8\x9c"
     "e",
     "\\u2028a\\u2029b\\u200Ec\\u200Fd\\u061Ce"},
    {"\xe2\x82\xac 5 \xf0\x9f\x98\x80 ok", "\xe2\x82\xac 5 \xf0\x9f\x98\x80 ok"},
};

// Writes entry i of t: name and values, each closed by a NUL, current.
void put(STATtable& t, int i, const std::string& name, const std::string& values) {
    std::memcpy(t.entry[i].name, name.c_str(), name.size() + 1);
    std::memcpy(t.entry[i].values, values.c_str(), values.size() + 1);
    stat_store(t.entry[i].active, 1);
}

// A tick of the real printer over names and texts that try to control the terminal shows each
// entry as its escaped line, in its own row, and the empty line after them: nothing moved,
// erased, recoloured, retitled, hidden or reordered.
TEST_F(Terminal, PrinterLinesShowAsTheirTextEachOnItsRow) {
    ShmKey key;
    key.create(stat_table_size);
    Table t(key.key());
    ASSERT_TRUE(t.ok());
    const int n = static_cast<int>(std::size(hostile_texts));
    static_assert(std::size(hostile_names) == std::size(hostile_texts));
    std::vector<std::string> want = {std::string(printer_title_line),
                                     std::string(printer_empty_line)};
    for (int i = 0; i < n; ++i) {
        put(*t, i, hostile_names[i].text, hostile_texts[i].text);
        want.push_back(hostile_names[i].shown + " " + hostile_texts[i].shown);
    }
    put(*t, n, "after", "still shown");
    want.push_back("after still shown");
    stat_store(t->count, n + 1);
    want.push_back("");  // the empty line that ends the tick

    Process p(MORVENTIL_PATH, {"Morventil", key.str(), "1"});
    const std::string header = std::string(printer_title_line) + "\n";
    std::string tick;
    ASSERT_TRUE(p.wait_output(
        [&](const std::string& out, const std::string&) {
            std::size_t end = out.find("\n\n", out.find(header));
            if (end == std::string::npos) return false;
            tick = out.substr(0, end + 2);
            return true;
        },
        10s))
        << p.out();
    ASSERT_EQ(tick.rfind(header, 0), 0u) << tick;

    const int rows = static_cast<int>(want.size()) + 3;
    Screen s = on_terminal(tick, 200, rows);
    expect_only_text(s);
    EXPECT_EQ(s.cursor, std::to_string(want.size()) + " 0") << s.told;
    ASSERT_EQ(s.rows.size(), static_cast<std::size_t>(rows)) << s.told;
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r)
        EXPECT_EQ(s.rows[r], r < want.size() ? without_trailing_blanks(want[r]) : "")
            << "row " << r << "\n"
            << s.told;
}

// The server's connect and exit lines of real reporters whose names try to control the
// terminal: each line of the log shows as it is written, in a row of its own, with the name
// as its escaped text.
TEST_F(Terminal, LogLinesShowAsTheirTextEachOnItsRow) {
    Server srv;
    std::size_t k = 0;
    for (const auto& name : hostile_names) {
        ++k;
        {
            Process reporter(CLIENT_PATH, {"client", "-h", "127.0.0.1", "-p",
                                           std::to_string(srv.port), "-n", name.text, "-v", "1"});
            ASSERT_TRUE(srv.proc.wait_output(
                [&](const std::string&, const std::string& err) {
                    return occurrences(err, ":> Connect") >= k;
                },
                10s))
                << srv.proc.err();
        }  // the reporter ends here, so its worker logs its exit line
        ASSERT_TRUE(srv.proc.wait_output(
            [&](const std::string&, const std::string& err) {
                return occurrences(err, ":> Exit") >= k;
            },
            10s))
            << srv.proc.err();
    }
    const std::string log = srv.proc.err();
    std::vector<std::string> lines;
    for (std::size_t from = 0, end; (end = log.find('\n', from)) != std::string::npos;
         from = end + 1)
        lines.push_back(log.substr(from, end - from));
    for (const auto& name : hostile_names) {
        std::size_t with_name = 0;
        for (const auto& line : lines)
            if (line.find("\"" + name.shown + "\"") != std::string::npos) ++with_name;
        EXPECT_EQ(with_name, 2u) << "connect and exit lines of " << name.shown << "\n" << log;
    }

    const int rows = static_cast<int>(lines.size()) + 3;
    Screen s = on_terminal(log, 200, rows);
    expect_only_text(s);
    EXPECT_EQ(s.cursor, std::to_string(lines.size()) + " 0") << s.told;
    ASSERT_EQ(s.rows.size(), static_cast<std::size_t>(rows)) << s.told;
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r)
        EXPECT_EQ(s.rows[r], r < lines.size() ? without_trailing_blanks(lines[r]) : "")
            << "row " << r << "\n"
            << s.told;
}

}  // namespace

// The status board of the real exporter, also in a real browser: Debian's headless chromium
// loads the board of a table of hostile names and texts; the page it built holds each name and
// text as text, and nothing of a reporter's ran or became markup.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "exporter_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace exporter_fixture;
using support::occurrences;

// Names and texts that try every way out of a table cell. Scripts that ran would change the
// title or add an element; markup that came through would add elements.
struct Hostile {
    std::string name, values;
    int32_t active;
};
std::vector<Hostile> hostile_entries() {
    std::string long_text;
    while (long_text.size() < 499) long_text += "<script>document.title='pwned'</script>&amp;";
    long_text.resize(499);
    return {
        {"<script>document.title='pwned'</script>", "1 2 3", 1},
        {"\"><img src=x onerror=\"document.title='pwned'\">", "<b>bold</b>", 1},
        {"</td></tr></table><h1 id=injected>x</h1>", "cpu=5 <style>body{display:none}</style>", 0},
        {"ctl\x01\x1b[31mred\x07\r\n\t\x7f", "bell\x07 line\nfeed", 1},
        {"bad\xff\xfe\xc0\xaf\xed\xa0\x80", "\xff\"'&lt;", 1},
        {std::string(63, 'N'), long_text, 1},
        {"caf\xc3\xa9 \xe2\x82\xac", "  two  blanks  ", 0},
        {"back\\slash \\x41", "javascript:alert(1)", 1},
        // A CSI and a right-to-left override in the name, isolates and NEL in the text.
        {"csi\xc2\x9b"
         "31m\xe2\x80\xae"
         "gnp.exe",
         "\xe2\x81\xa6"
         "2 1\xe2\x81\xa9 \xc2\x85",
         1},
    };
}

void fill(const support::ShmKey& key) {
    support::Table t(key.key());
    ASSERT_TRUE(t.ok());
    auto all = hostile_entries();
    for (std::size_t i = 0; i < all.size(); ++i)
        put_entry(*t, static_cast<int>(i), all[i].name, all[i].values, all[i].active);
    stat_store(t->count, static_cast<int32_t>(all.size()));
}

// Text as a browser or the exporter serialises it: &amp; &lt; &gt; &quot; &#39; &nbsp; back
// to their bytes.
std::string unescape_html(const std::string& s) {
    static const std::pair<const char*, const char*> refs[] = {
        {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
        {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xc2\xa0"}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool done = false;
        for (const auto& [ref, text] : refs) {
            std::size_t n = std::strlen(ref);
            if (s.compare(i, n, ref) == 0) {
                out += text;
                i += n - 1;
                done = true;
                break;
            }
        }
        if (!done) out += s[i];
    }
    return out;
}

// The cells of class cls in a page, in order, as their text.
std::vector<std::string> cells(const std::string& page, const std::string& cls) {
    std::vector<std::string> all;
    std::regex cell("<td class=\"" + cls + "\">([^<]*)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), cell);
         it != std::sregex_iterator(); ++it)
        all.push_back(unescape_html((*it)[1].str()));
    return all;
}

// Every name and text of the table is in its cell, as the mapping of its bytes; the page has
// exactly the board's own elements.
void expect_the_table_as_text(const std::string& page) {
    auto all = hostile_entries();
    std::vector<std::string> names = cells(page, "name"), texts = cells(page, "text"),
                             flags = cells(page, "flag");
    ASSERT_EQ(names.size(), all.size()) << page;
    ASSERT_EQ(texts.size(), all.size()) << page;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string bytes;
        EXPECT_TRUE(text_format::unmap(names[i], &bytes)) << names[i];
        EXPECT_EQ(bytes, all[i].name) << "row " << i;
        EXPECT_TRUE(text_format::unmap(texts[i], &bytes)) << texts[i];
        EXPECT_EQ(bytes, all[i].values.substr(0, 499)) << "row " << i;
        EXPECT_EQ(flags[i], all[i].active ? "yes" : "no");
    }
    EXPECT_EQ(occurrences(page, "<tr"), all.size() + 1);  // the head row and one per entry
    EXPECT_EQ(occurrences(page, "<td"), 4 * all.size());
    EXPECT_EQ(occurrences(page, "<h1"), 1u);
    for (const char* tag : {"<script", "<img", "<style", "<b>", "<table", "</table"})
        EXPECT_EQ(occurrences(page, tag),
                  std::string(tag) == "<table" || std::string(tag) == "</table" ? 1u : 0u)
            << tag;
    // The title names the exporter and the host it runs on, in the mapping of names.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::smatch title;
    std::string page_text = page;
    ASSERT_TRUE(
        std::regex_search(page_text, title, std::regex("<title>stat_exporter on ([^<]*)</title>")))
        << page.substr(0, 400);
    std::string bytes;
    EXPECT_TRUE(text_format::unmap(unescape_html(title[1].str()), &bytes));
    EXPECT_EQ(bytes, std::string(host).substr(0, board_host_max));
    EXPECT_EQ(page.find("pwned</title>"), std::string::npos);
}

TEST(ExporterBoard, HostileNamesAreTextAndThePageForbidsScript) {
    support::ShmKey key;
    key.create(stat_table_size);
    fill(key);
    Exporter exp(key);
    http_client::Reply r = exp.get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.header("content-security-policy").find("script-src 'none'"), std::string::npos);
    EXPECT_NE(r.header("content-security-policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(text_format::valid_utf8(r.body));
    expect_the_table_as_text(r.body);
    EXPECT_NE(r.body.find("9 of 300 entries registered, 7 current."), std::string::npos);
    // C1 and bidirectional controls show as escapes, on the page and in the JSON.
    http_client::Reply json = exp.get("/table.json");
    for (const std::string* body : {&r.body, &json.body}) {
        for (const char* raw :
             {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xc2\x85"})
            EXPECT_EQ(body->find(raw), std::string::npos) << testing::PrintToString(raw);
    }
    // The page shows the mapping as it is; the JSON holds it as a JSON string.
    for (const char* shown : {"csi\\u009B31m\\u202Egnp.exe", "\\u20662 1\\u2069 \\u0085"})
        EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
    for (const char* shown : {"csi\\\\u009B31m\\\\u202Egnp.exe", "\\\\u20662 1\\\\u2069 \\\\u0085"})
        EXPECT_NE(json.body.find(shown), std::string::npos) << shown;
    EXPECT_NE(r.body.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    // The JSON holds no markup byte at all.
    http_client::Reply j = exp.get("/table.json");
    EXPECT_EQ(j.body.find('<'), std::string::npos);
    EXPECT_EQ(j.body.rfind("{\"present\":true,\"capacity\":300,\"count\":9,\"current\":7,", 0), 0u);
}

std::string chromium_path() {
    return access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
}

// Runs headless chromium on url with a profile of its own; returns its standard output.
std::string chromium(const TempDir& dir, const std::string& url, const std::string& action) {
    std::vector<std::string> argv{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + dir.path + "/profile-" + action.substr(2, 4),
                                  "--window-size=1400,1200",
                                  action};
    if (geteuid() == 0) argv.push_back("--no-sandbox");  // its sandbox refuses to run as root
    argv.push_back(url);
    support::Process browser(chromium_path(), argv);
    int status = -1;
    bool ended = browser.wait_exit(90s, &status);
    EXPECT_TRUE(ended) << "chromium did not end";
    EXPECT_TRUE(ended && support::exited_with(status, 0)) << browser.err();
    return browser.out();
}

TEST(ExporterBoard, ChromiumShowsEachNameAsItsTextAndRunsNoScript) {
    if (chromium_path().empty())
        CANNOT_RUN() << "chromium is not installed (Debian package chromium; scripts/deps.sh "
                        "--test installs it)";
    support::ShmKey key;
    key.create(stat_table_size);
    fill(key);
    Exporter exp(key);
    TempDir dir;
    std::string url = "http://127.0.0.1:" + std::to_string(exp.port) + "/";
    std::string dom = chromium(dir, url, "--dump-dom");
    ASSERT_NE(dom.find("<h1>Status table</h1>"), std::string::npos) << dom;
    expect_the_table_as_text(dom);

    std::string shot = dir.path + "/board.png";
    chromium(dir, url, "--screenshot=" + shot);
    std::string png = support::read_file(shot);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // For a look by eye: STAT_BOARD_SCREENSHOT=path keeps a copy.
    if (const char* keep = std::getenv("STAT_BOARD_SCREENSHOT"))
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

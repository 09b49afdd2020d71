/*
 * Checks the HTML page that render_listing writes for a folder, along with the name ordering and
 * the UTF-8 repair that decide how entry names appear. Each ListingTest case fills a fresh folder
 * with entries of known size and time, renders it through an opened handle, and compares either
 * the whole page or complete table rows. The page helper supplies the fixed frame, and the first
 * test spells out a full page independently of it. The two plain tests at the end call
 * natural_name_less and append_utf8_lossy directly and touch no files.
 */
#include "serve/listing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "text/utf8.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder below the test temporary directory, removed afterwards.
class ListingTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at once, and the counter separates the
        // tests within one process, so no two share a folder.
        static int counter = 0;
        root_ = fs::path(testing::TempDir()) /
                ("orvane-listing-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Clears what an earlier run with the same process id may have left, since a stray entry
        // would add a row to an exact page comparison.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    // GoogleTest calls this after a fatal assertion too, so a failed test still removes its
    // folder.
    void TearDown() override { fs::remove_all(root_); }

    // Takes seconds since the Unix epoch. The epoch of file_clock is up to the standard library,
    // so the value goes through from_sys rather than being used as a raw count.
    static void set_time(const fs::path& path, std::int64_t seconds) {
        auto system = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
        fs::last_write_time(path, std::chrono::file_clock::from_sys(system));
    }
    fs::path add_file(const std::string& name, std::size_t size, std::int64_t seconds) {
        fs::path path = root_ / name;
        // The stream is a temporary, closed at the end of this statement. The bytes are therefore
        // on file before set_time runs; a later flush would overwrite the modification time.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        set_time(path, seconds);
        return path;
    }
    fs::path add_folder(const std::string& name, std::int64_t seconds) {
        fs::path path = root_ / name;
        fs::create_directory(path);
        // The time is set after creation and holds only while nothing is added to or removed from
        // the folder, because that would update it.
        set_time(path, seconds);
        return path;
    }
    // A file and a folder; the file is created first so that folders-first shows.
    void add_file_and_folder() {
        // 1536 bytes is 1.5 times 1024 and shows as "1.5 kiB"; 1700000000 is 14-Nov-2023 22:13
        // UTC. The name mixes characters that need HTML escaping (&), percent-encoding (# and %),
        // or neither (the space).
        add_file("a&b #1%.txt", 1536, 1700000000);
        // 951782400 is midnight UTC on 29-Feb-2000, a leap day in a century year.
        add_folder("sub", 951782400);
    }
    // The folder listed is root_ whatever relative says; relative only supplies the request path
    // used in the title, heading and links. A failed open is reported with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::string render(std::string_view relative, ListingOptions options) const {
        auto folder = platform::open_object(platform::invalid_handle, root_.string());
        EXPECT_TRUE(folder) << folder.error;
        return render_listing(folder.value, relative, options);
    }

    fs::path root_;
};

// The page around a body, with the fixed lines written out.
std::string page(std::string_view path, std::string_view links, std::string_view body,
                 std::string_view footer) {
    std::string out =
        "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n<title>Directory listing of /";
    out.append(path).append("</title>\n").append(links);
    out.append("\n</head>\n<body>\n<h1>Directory listing of /").append(path);
    out.append(
        "</h1>\n<table>\n<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n");
    out.append(body).append("\n</table>\n<footer><p>").append(footer);
    out.append("</p></footer>\n</body>\n</html>");
    return out;
}

// The head links expected when a signature is shown and links are absolute; with signature 0 the
// line stays empty.
constexpr std::string_view links =
    "<link rel=\"stylesheet\" href=\"/7b3e91c05d.css\"/><link rel=\"icon\" "
    "href=\"/7b3e91c05d.png\" "
    "type=\"image/png\">";

// Written out in full instead of through page, so that a mistake in the helper cannot hide the
// same mistake in the renderer.
TEST_F(ListingTest, BaseFolderPageToTheByte) {
    add_file_and_folder();
    const std::string expected =
        "<!DOCTYPE html><html>\n"
        "<head>\n"
        "<meta charset=\"UTF-8\">\n"
        "<title>Directory listing of /</title>\n"
        "\n"
        "</head>\n"
        "<body>\n"
        "<h1>Directory listing of /</h1>\n"
        "<table>\n"
        "<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n"
        "</tr>\n"
        "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"/sub/\">sub/</a></td><td></td>"
        "<td>29-Feb-2000 00:00</td></tr>"
        "<tr><td></td><td><a href=\"/a&amp;b %231%25.txt\">a&amp;b #1%.txt</a></td><td>1.5 kiB</td>"
        "<td>14-Nov-2023 22:13</td></tr>\n"
        "</table>\n"
        "<footer><p></p></footer>\n"
        "</body>\n"
        "</html>";
    // The options are positional: first the signature level, then whether dates are shown, then
    // natural order, then relative links. Those left out here keep their defaults.
    EXPECT_EQ(render("", {0, true}), expected);
}

TEST_F(ListingTest, DatesLeftOutKeepAnEmptyCell) {
    add_file_and_folder();
    const std::string body =
        "<tr><td><i class=\"iconoir-folder\"></i></td><td><a "
        "href=\"/sub/\">sub/</a></td><td></td><td></td></tr>"
        "<tr><td></td><td><a href=\"/a&amp;b %231%25.txt\">a&amp;b #1%.txt</a></td><td>1.5 kiB</td>"
        "<td></td></tr>";
    EXPECT_EQ(render("", {0, false}), page("", "", body, ""));
}

// Level 0 shows neither links nor footer, 1 names the server, and 2 adds the version. 255 must
// give the same page as 2, so a large level does not fall back to nothing. The folder is empty,
// which leaves the signature as the only difference.
TEST_F(ListingTest, SignatureVariants) {
    const std::string manual = "<a href=\"/7b3e91c05d.html\">User manual</a>";
    EXPECT_EQ(render("", {0, false}), page("", "", "", ""));
    EXPECT_EQ(render("", {1, false}), page("", links, "", "OrvaneHTTP - " + manual));
    EXPECT_EQ(render("", {2, false}), page("", links, "", "OrvaneHTTP version 0.8.0 - " + manual));
    EXPECT_EQ(render("", {255, false}),
              page("", links, "", "OrvaneHTTP version 0.8.0 - " + manual));
}

// The same folder is rendered under several request paths. The parent link drops the last segment:
// "docs" leads to "/", and "docs/api" to "/docs/".
TEST_F(ListingTest, ParentRowLinksToTheParentFolder) {
    add_folder("sub", 0);
    const std::string sub_row_prefix =
        "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"";
    const std::string sub_row_suffix = "\">sub/</a></td><td></td><td></td></tr>";
    auto parent_row = [](std::string_view href) {
        return "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"" + std::string(href) +
               "\">[parent folder]</a></td><td></td><td></td></tr>";
    };

    EXPECT_EQ(
        render("docs", {0, false}),
        page("docs", "", parent_row("/") + sub_row_prefix + "/docs/sub/" + sub_row_suffix, ""));
    EXPECT_EQ(render("docs/api", {0, false}),
              page("docs/api", "",
                   parent_row("/docs/") + sub_row_prefix + "/docs/api/sub/" + sub_row_suffix, ""));
    // The request path is HTML-escaped in the title and heading, and
    // percent-encoded then HTML-escaped in every link.
    EXPECT_EQ(render("d&d/it's #2", {0, false}),
              page("d&amp;d/it&#39;s #2", "",
                   parent_row("/d&amp;d/") + sub_row_prefix + "/d&amp;d/it&#39;s %232/sub/" +
                       sub_row_suffix,
                   ""));
    // Relative to the page: the parent is "../", at every depth.
    const ListingOptions relative{0, false, false, true};
    // Entry links are now just "sub/", without the request path, so the two pages differ only in
    // title and heading.
    for (std::string_view path : {"docs", "docs/api"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(render(path, relative),
                  page(path, "", parent_row("../") + sub_row_prefix + "sub/" + sub_row_suffix, ""));
    }
    // The built-in files through as many "../" as the page is deep.
    const ListingOptions signed_relative{1, false, false, true};
    // "docs/api" has two segments, hence two "../" before each built-in file. Substrings are
    // enough here because the page frame is covered elsewhere.
    const std::string deep = render("docs/api", signed_relative);
    EXPECT_NE(deep.find("<link rel=\"stylesheet\" href=\"../../7b3e91c05d.css\"/><link "
                        "rel=\"icon\" href=\"../../7b3e91c05d.png\""),
              std::string::npos)
        << deep;
    EXPECT_NE(deep.find("<a href=\"../../7b3e91c05d.html\">User manual</a>"), std::string::npos);
    // At depth zero there is nothing to climb, and the prefix becomes "./" rather than an empty
    // string.
    const std::string top = render("", signed_relative);
    EXPECT_NE(top.find("href=\"./7b3e91c05d.css\""), std::string::npos) << top;
    EXPECT_NE(top.find("<a href=\"./7b3e91c05d.html\">"), std::string::npos) << top;
}

TEST_F(ListingTest, EmptyAndUnreadableFolders) {
    EXPECT_EQ(render("", {0, true}), page("", "", "", ""));  // line 12 is empty
    // A default-constructed File stands for a folder that could not be opened. The result is still
    // a complete page, identical to that of an empty folder.
    const platform::File unreadable;
    EXPECT_EQ(render_listing(unreadable, "", {0, true}), page("", "", "", ""));
    // The parent row depends on the request path alone, so it appears even when no entry can be
    // read. Its date cell stays empty although dates are on.
    EXPECT_EQ(
        render_listing(unreadable, "gone", {0, true}),
        page("gone", "",
             "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"/\">[parent folder]</a>"
             "</td><td></td><td></td></tr>",
             ""));
}

TEST_F(ListingTest, FoldersFirstThenFilesInEnumerationOrder) {
    // Created alternately, so that the system yields some file before some folder
    // whether it lists in creation order, in reverse, or by hash.
    for (char i = '0'; i < '6'; ++i) {
        // The braces build a two-character name such as "d0". With parentheses the same arguments
        // would mean a repeat count and a character.
        add_folder(std::string{'d', i}, 0);
        add_file(std::string{'f', i}, 5, 0);
    }
    // The expectation follows the order in which the system yields the entries.
    std::string folder_rows, file_rows;
    // Becomes true once a folder arrives after at least one file, which is the only situation
    // where grouping changes the order.
    bool file_before_folder = false;
    auto folder = platform::open_object(platform::invalid_handle, root_.string());
    ASSERT_TRUE(folder);
    platform::enumerate_directory(folder.value.get(), [&](const platform::DirectoryEntry& entry) {
        const std::string name(entry.name);
        if (name[0] == 'd') {
            file_before_folder = file_before_folder || !file_rows.empty();
            folder_rows += "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"/" + name +
                           "/\">" + name + "/</a></td><td></td><td></td></tr>";
        } else {
            file_rows += "<tr><td></td><td><a href=\"/" + name + "\">" + name +
                         "</a></td><td>5 bytes</td><td></td></tr>";
        }
    });
    // This guards the test itself: had the system grouped the entries already, a renderer that
    // merely copies its order would pass too.
    ASSERT_TRUE(file_before_folder)
        << "the system listed every folder first; the test shows nothing";
    // Relies on the unchanged folder being enumerated in the same order a second time.
    EXPECT_EQ(render("", {0, false}), page("", "", folder_rows + file_rows, ""));
}

TEST_F(ListingTest, HostileNamesInTextAndLinks) {
    struct NameCase {
        std::string name;
        std::string href;
        std::string text;
    };
    // Text is only HTML-escaped, while links are percent-encoded as well: "?" becomes %3F and a
    // tab %09 in the link, yet both stay as they are in the text. Valid UTF-8 passes through
    // unencoded, and the lone byte FF turns into the replacement character in both places.
    const NameCase cases[] = {
        {"<b>\"x\"", "/&lt;b&gt;&quot;x&quot;", "&lt;b&gt;&quot;x&quot;"},
        {"a:b", "/a:b", "a:b"},
        {"q?x\\y", "/q%3Fx%5Cy", "q?x\\y"},
        {"tab\tdel\x7f", "/tab%09del%7F", "tab\tdel\x7f"},
        {"caf\xC3\xA9", "/caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF.txt", "/bad\xEF\xBF\xBD.txt", "bad\xEF\xBF\xBD.txt"},
    };
    for (const NameCase& c : cases) add_file(c.name, 0, 0);
    const std::string text = render("", {0, false});
    // Relative links are the absolute ones without the leading "/", and a
    // name with a colon starts with "./" so that it cannot read as a scheme.
    const std::string relative = render("", {0, false, false, true});
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.href);
        // Builds a whole row, so link, text and size are checked together wherever the system's
        // order puts the row. A size of zero reads "0", without a unit.
        auto row = [&](std::string_view href) {
            return "<tr><td></td><td><a href=\"" + std::string(href) + "\">" + c.text +
                   "</a></td><td>0</td><td></td></tr>";
        };
        EXPECT_NE(text.find(row(c.href)), std::string::npos) << text;
        // Only "a:b" takes the prefix and becomes "./a:b"; "/q%3Fx%5Cy" simply loses its slash.
        const std::string relative_href =
            (c.name.find(':') != std::string::npos ? "./" : "") + c.href.substr(1);
        EXPECT_NE(relative.find(row(relative_href)), std::string::npos) << relative;
    }
}

TEST_F(ListingTest, LinksAreFollowedAndUnreadableEntriesListedAsEmptyFiles) {
    add_folder("real", 951782400);
    // The link is created in root_, not inside "real", so the time set on "real" stays intact for
    // the alias row to show.
    fs::create_directory_symlink(root_ / "real", root_ / "alias");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    const std::string text = render("x", {0, true});
    EXPECT_NE(
        text.find(
            "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"/x/alias/\">alias/</a>"
            "</td><td></td><td>29-Feb-2000 00:00</td></tr>"),
        std::string::npos)
        << text;
    // The target does not exist, so there is nothing to report: the row falls back to a file of
    // size 0 dated at the Unix epoch, without a trailing slash.
    EXPECT_NE(text.find("<tr><td></td><td><a href=\"/x/dangling\">dangling</a></td><td>0</td>"
                        "<td>01-Jan-1970 00:00</td></tr>"),
              std::string::npos)
        << text;
}

TEST_F(ListingTest, NaturalOrderSortsEachGroupByName) {
    // Folders first still; within each group the names in natural order,
    // whatever order the system yields them in.
    for (const char* name : {"Zeta", "img10", "alpha", "img2", "Beta", "img02", "_x", "beta"}) {
        add_file(name, 1, 0);
    }
    for (const char* name : {"v10", "V9", "docs"}) add_folder(name, 0);
    const std::string text = render("", {0, false, true});
    std::vector<std::string> order;
    // Collects the link texts in page order. Signature 0 matters here, since the manual link in
    // the footer would otherwise be collected as one more name.
    for (std::size_t at = text.find("<a href="); at != std::string::npos;
         at = text.find("<a href=", at + 1)) {
        const std::size_t start = text.find("\">", at) + 2;
        order.push_back(text.substr(start, text.find("</a>", start) - start));
    }
    // "_x" precedes "alpha" because letters compare as lower case: "_" is 5F and "a" is 61,
    // whereas "A" would be 41. "Beta" and "img02" win their ties by byte value.
    const std::vector<std::string> expected = {"docs/", "V9/",   "v10/", "_x",    "alpha", "Beta",
                                               "beta",  "img02", "img2", "img10", "Zeta"};
    EXPECT_EQ(order, expected) << text;
}

TEST(NaturalOrder, NumbersByValueLettersIgnoringCaseThenBytes) {
    // The 23-digit pair exceeds what 64 bits can hold, so digit runs must be compared without
    // converting them to an integer. In "file2" against "file03" the value decides, 2 before 3,
    // although the byte "0" sorts before "2".
    const std::pair<std::string_view, std::string_view> ordered[] = {
        {"a", "b"},
        {"A", "b"},
        {"a", "B"},
        {"A", "a"},  // equal ignoring case: by bytes
        {"file2", "file10"},
        {"file2.txt", "file10.txt"},
        {"file02", "file2"},  // equal by value: by bytes
        {"file2", "file03"},
        {"x9y", "x10"},
        {"0", "00000000000000000000000001"},
        {"99999999999999999999998", "99999999999999999999999"},
        {"1", "a"},
        {"", "a"},
        {"a", "a0"},
        {"report", "report 2"},
        {"z", "\xC3\xA9"},  // bytes above ASCII after it
    };
    for (const auto& [first, second] : ordered) {
        SCOPED_TRACE(std::string(first) + " < " + std::string(second));
        EXPECT_TRUE(natural_name_less(first, second));
        // Checking the reverse as well rules out a comparison that answers true both ways, which
        // sorting algorithms do not allow.
        EXPECT_FALSE(natural_name_less(second, first));
    }
    EXPECT_FALSE(natural_name_less("same", "same"));
}

TEST(ValidUtf8, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string output;
    };
    // The number of replacements follows where a sequence stops being possible. 80 cannot follow
    // E0, so each of those three bytes is replaced separately, while E2 82 is a valid beginning
    // and counts as one. The literal before "A" is split because A is a hex digit and would extend
    // the escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // euro sign, emoji
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", r},                      // truncated at the end: one replacement
        {"\xF0\x9F\x98"
         "A",
         r + "A"},                   // truncated before an ASCII byte
        {"\x80x\xFF", r + "x" + r},  // stray continuation and invalid byte
    };
    for (const Case& c : cases) {
        // The input may be ill-formed text, so it is printed in escaped form.
        SCOPED_TRACE(testing::PrintToString(c.input));
        std::string out;
        append_utf8_lossy(out, c.input);
        EXPECT_EQ(out, c.output);
    }
}

}  // namespace
}  // namespace orvane

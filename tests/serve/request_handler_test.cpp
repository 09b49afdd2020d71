#include "serve/request_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>

#include "core/config.hpp"
#include "serve/builtin_resources.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/safe_path.hpp"
#include "support/server_process.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t wall_now = 1782864000;      // Wed, 01 Jul 2026 00:00:00 GMT
constexpr std::int64_t file_date = 1700000000;     // Tue, 14 Nov 2023 22:13:20 GMT
std::chrono::steady_clock::time_point steady_now;  // stepped by the listing test

HandlerClocks test_clocks() {
    return {[] { return steady_now; }, [] { return wall_now; }};
}

void set_modified(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The bytes an answer sends: its text, or its stretch of the file (from the
// bytes the open-file cache holds, when it holds them).
std::string body_of(const Response& response) {
    const auto* file = std::get_if<FileBody>(&response.body);
    if (file == nullptr) return std::string(response.memory_body());
    if (const std::string* held = file->held_contents())
        return held->substr(file->offset, file->count);
    std::string bytes(file->count, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = platform::read_at(file->handle(), bytes.data() + done, bytes.size() - done,
                                     file->offset + done);
        if (!got || got.value == 0) break;
        done += got.value;
    }
    bytes.resize(done);
    return bytes;
}

// The fields of an answer, one "name: value" line each, in order; an entity
// tag (made from the file's device and inode) shows as "(tag)".
// The fields in order, the content-length mark with the length the writer
// puts there.
std::string fields_of(const Response& response) {
    std::string text;
    for (std::size_t i = 0; i < response.header_count; ++i) {
        const HeaderField& field = response.headers[i];
        text.append(field.name).append(": ");
        if (field.name == "ETag") {
            text.append("(tag)");
        } else if (field.name == "Content-Length") {
            text.append(std::to_string(response.body_length()));
        } else {
            text.append(field.value.view());
        }
        text.push_back('\n');
    }
    return text;
}

enum class Settings { Plain, Listing, Site, SiteListing, Debug };

// Plain: every opt-in key off. Listing: listings with one index name. Site:
// what hosting a website turns on, listings off, an index name leading out
// first. SiteListing: Site with listings.
Config settings_for(Settings variant) {
    Config settings;
    switch (variant) {
        case Settings::Plain: break;
        case Settings::Listing:
            settings.enable_directory_listing = true;
            settings.directory_index = std::vector<std::string>{"index.html"};
            break;
        case Settings::SiteListing: settings.enable_directory_listing = true; [[fallthrough]];
        case Settings::Site:
            settings.show_server_signature = 1;
            settings.directory_index = std::vector<std::string>{"escape.html", "index.html"};
            settings.index_without_listing = true;
            settings.redirect_folders = true;
            settings.send_content_type = true;
            settings.answer_head = true;
            settings.conditional_requests = true;
            break;
        case Settings::Debug: settings.debug = true; break;
    }
    return settings;
}

// The tree, made in a fresh folder that is also the working folder, where
// built-in and debug paths are looked for first:
//   dummy.htm, secret.txt (outside the base)
//   www/a.txt, "www/a b.txt", www/cfg, www/<0xFF>, www/pattern.bin (64 offset bytes),
//   www/future.txt (modified after now), www/docs/note.txt,
//   www/site/index.html, www/site/escape.html -> ../../secret.txt,
//   www/out.txt -> ../secret.txt, www/up -> .., www/in.txt -> a.txt
class RequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write("dummy.htm", "dummy page");
        tree_.write("secret.txt", "SECRET");
        tree_.write("www/a.txt", "alpha");
        tree_.write("www/a b.txt", "space");
        tree_.write("www/cfg", "not the hidden one");
        tree_.write("www/\xff", "a name that is not UTF-8");
        tree_.write("www/pattern.bin", test::offset_pattern(64));
        tree_.write("www/future.txt", "later");
        tree_.write("www/docs/note.txt", "note");
        tree_.write("www/site/index.html", "<p>site</p>");
        tree_.link("www/site/escape.html", "../../secret.txt");
        tree_.link("www/out.txt", "../secret.txt");
        tree_.link("www/up", "..");
        tree_.link("www/in.txt", "a.txt");
        for (const char* name : {"www/a.txt", "www/pattern.bin", "www/site/index.html"})
            set_modified(tree_.path(name), file_date);
        set_modified(tree_.path("www/future.txt"), wall_now + 86400);
        safe_path_ = SafePath::create(tree_.path("www"));
        ASSERT_TRUE(safe_path_);
        working_folder_ = fs::current_path();
        fs::current_path(tree_.root());
    }
    void TearDown() override { fs::current_path(working_folder_); }

    Response answer(const Config& settings, const RequestHead& request, ListingCache& listings,
                    OpenFileCache* file_cache = nullptr) const {
        const HandlerContext context{settings, *safe_path_, listings, file_cache, test_clocks()};
        return handle_request(request, "192.0.2.1", context);
    }

    test::TempTree tree_;
    std::shared_ptr<const SafePath> safe_path_;
    fs::path working_folder_;
};

struct Body {
    std::string text;
    bool whole = true;  // else a part the body holds (a listing page)
};
Body bytes(std::string text) {
    return {std::move(text), true};
}
Body page_with(std::string part) {
    return {std::move(part), false};
}

struct Case {
    std::string name;
    Settings settings;
    std::string_view method, target;
    RequestHead fields;  // method and target are set from the two above
    unsigned status;
    std::string response_fields;
    Body body;
};

RequestHead with_range(std::string_view range) {
    RequestHead request;
    request.range = range;
    return request;
}

// Each case is answered three times: without an open-file cache, with a
// fresh one, and from that cache again (a file it kept is answered from what
// it keeps): the three answers are the same.
TEST_F(RequestHandlerTest, AnswersFollowFromSettingsMethodTargetAndFields) {
    const std::string text = "Content-Type: text/plain; charset=utf-8\n";
    const std::string html = "Content-Type: text/html; charset=utf-8\n";
    const std::string dated = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\nETag: (tag)\n";
    const std::string alpha = "Accept-Ranges: bytes\nContent-Length: 5\n";
    const std::string site_page = "Accept-Ranges: bytes\nContent-Length: 11\n" + html + dated;
    const std::string pattern = test::offset_pattern(64);
    const std::string stylesheet(*builtin_resource_bytes(stylesheet_resource));
    const std::string logo(*builtin_resource_bytes(logo_resource));
    RequestHead since;
    since.if_modified_since = "Tue, 14 Nov 2023 22:13:20 GMT";
    RequestHead unmodified_before;
    unmodified_before.if_unmodified_since = "Mon, 13 Nov 2023 00:00:00 GMT";
    RequestHead range_if_older = with_range("bytes=0-7");
    range_if_older.if_range = "Mon, 13 Nov 2023 00:00:00 GMT";
    using enum Settings;
    const Case cases[] = {
        // Methods
        {"POST is refused", Plain, "POST", "/a.txt", {}, 404, "", bytes("Not Found")},
        {"HEAD is refused while off", Plain, "HEAD", "/a.txt", {}, 404, "", bytes("Not Found")},
        {"HEAD is answered as GET when on",
         Site,
         "HEAD",
         "/a.txt",
         {},
         200,
         alpha + text + dated,
         bytes("alpha")},
        // Built-in and debug paths: no Range, no validators
        {"built-in path with the signature off",
         Plain,
         "GET",
         "/7b3e91c05d.css",
         {},
         404,
         "",
         bytes("Not Found")},
        {"built-in stylesheet", Site, "GET", "/7b3e91c05d.css", with_range("bytes=0-3"), 200,
         "Content-Type: text/css; charset=utf-8\n", bytes(stylesheet)},
        {"built-in logo with a query",
         Site,
         "GET",
         "/7b3e91c05d.png?v=2",
         {},
         200,
         "Content-Type: image/png\n",
         bytes(logo)},
        {"debug test page", Debug, "GET", "/dummy.html", with_range("bytes=0-0"), 200,
         "Accept-Ranges: bytes\nContent-Length: 10\n", bytes("dummy page")},
        {"debug path to a missing file",
         Debug,
         "GET",
         "/no_file.html",
         {},
         404,
         "",
         bytes("Not Found")},
        // Decoding and trimming
        {"file", Plain, "GET", "/a.txt", {}, 200, alpha, bytes("alpha")},
        {"query and fragment dropped",
         Plain,
         "GET",
         "/a.txt?x=1#top",
         {},
         200,
         alpha,
         bytes("alpha")},
        {"absolute form", Plain, "GET", "http://example.com/a.txt", {}, 200, alpha, bytes("alpha")},
        {"percent-decoded", Plain, "GET", "/a%20b.txt", {}, 200, alpha, bytes("space")},
        {"dot segments and slashes trimmed",
         Plain,
         "GET",
         "/./..//a.txt/",
         {},
         200,
         alpha,
         bytes("alpha")},
        {"leading dots of a name", Plain, "GET", "/.cfg", {}, 404, "", bytes("Not Found")},
        {"a NUL", Plain, "GET", "/a.txt%00", {}, 404, "", bytes("Not Found")},
        {"not UTF-8", Plain, "GET", "/%FF", {}, 404, "", bytes("Not Found")},
        // Containment
        {"link leading outside", Plain, "GET", "/out.txt", {}, 403, "", bytes("Forbidden")},
        {"through a folder link leading outside",
         Plain,
         "GET",
         "/up/secret.txt",
         {},
         403,
         "",
         bytes("Forbidden")},
        {"climbing above the base is trimmed away",
         Plain,
         "GET",
         "/../secret.txt",
         {},
         404,
         "",
         bytes("Not Found")},
        {"link inside", Plain, "GET", "/in.txt", {}, 200, alpha, bytes("alpha")},
        {"missing", Plain, "GET", "/nothing.txt", {}, 404, "", bytes("Not Found")},
        // Folders
        {"folder while listings are off", Plain, "GET", "/docs/", {}, 404, "", bytes("Not Found")},
        {"folder with an index while listings are off",
         Plain,
         "GET",
         "/site/",
         {},
         404,
         "",
         bytes("Not Found")},
        {"listing",
         Listing,
         "GET",
         "/docs/",
         {},
         200,
         "",
         page_with("<a href=\"/docs/note.txt\">note.txt</a>")},
        {"listing of the base folder",
         Listing,
         "GET",
         "/",
         {},
         200,
         "",
         page_with("<a href=\"/docs/\">docs/</a>")},
        {"index file in place of the listing",
         Listing,
         "GET",
         "/site/",
         {},
         200,
         "Accept-Ranges: bytes\nContent-Length: 11\n",
         bytes("<p>site</p>")},
        {"no redirect while off",
         Listing,
         "GET",
         "/site",
         {},
         200,
         "Accept-Ranges: bytes\nContent-Length: 11\n",
         bytes("<p>site</p>")},
        {"index file without listings, the one leading out skipped",
         Site,
         "GET",
         "/site/",
         {},
         200,
         site_page,
         bytes("<p>site</p>")},
        {"folder redirected to its path with a slash",
         Site,
         "GET",
         "/site",
         {},
         301,
         "Location: site/\n",
         bytes("Moved Permanently")},
        {"redirect keeps the query",
         Site,
         "GET",
         "/site?x=1",
         {},
         301,
         "Location: site/?x=1\n",
         bytes("Moved Permanently")},
        {"folder without an index, index files only",
         Site,
         "GET",
         "/docs/",
         {},
         404,
         "",
         bytes("Not Found")},
        {"not redirected when not answered", Site, "GET", "/docs", {}, 404, "", bytes("Not Found")},
        {"listing with its type",
         SiteListing,
         "GET",
         "/docs/",
         {},
         200,
         html,
         page_with("<a href=\"/docs/note.txt\">note.txt</a>")},
        {"listed folder redirected",
         SiteListing,
         "GET",
         "/docs",
         {},
         301,
         "Location: docs/\n",
         bytes("Moved Permanently")},
        // Range
        {"range", Plain, "GET", "/pattern.bin", with_range("bytes=8-15"), 206,
         "Accept-Ranges: bytes\nContent-Range: bytes 8-15/64\nContent-Length: 8\n",
         bytes(pattern.substr(8, 8))},
        {"suffix range", Plain, "GET", "/pattern.bin", with_range("bytes=-4"), 206,
         "Accept-Ranges: bytes\nContent-Range: bytes 60-63/64\nContent-Length: 4\n",
         bytes(pattern.substr(60))},
        {"range beyond the end", Plain, "GET", "/pattern.bin", with_range("bytes=64-70"), 416,
         "Content-Range: bytes */64\n", bytes("Range Not Satisfiable")},
        {"range with validators", Site, "GET", "/pattern.bin", with_range("bytes=0-7"), 206,
         "Accept-Ranges: bytes\nContent-Range: bytes 0-7/64\nContent-Length: 8\n" + dated,
         bytes(pattern.substr(0, 8))},
        {"range whose If-Range does not hold", Site, "GET", "/pattern.bin", range_if_older, 200,
         "Accept-Ranges: bytes\nContent-Length: 64\n" + dated, bytes(pattern)},
        // Preconditions
        {"not modified since", Site, "GET", "/a.txt", since, 304, dated, bytes("")},
        {"modified after the unmodified-since date", Site, "GET", "/a.txt", unmodified_before, 412,
         "", bytes("Precondition Failed")},
        {"modified after now: dated now",
         Site,
         "GET",
         "/future.txt",
         {},
         200,
         alpha + text + "Last-Modified: Wed, 01 Jul 2026 00:00:00 GMT\nETag: (tag)\n",
         bytes("later")},
        {"index file not modified since", Site, "GET", "/site/", since, 304, dated, bytes("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Config settings = settings_for(c.settings);
        RequestHead request = c.fields;
        request.method = c.method;
        request.target = c.target;
        OpenFileCache file_cache({});
        OpenFileCache* const caches[] = {nullptr, &file_cache, &file_cache};
        for (OpenFileCache* cache : caches) {
            SCOPED_TRACE(cache == nullptr ? "without an open-file cache" : "with one");
            ListingCache listings(10, 60);
            const Response response = answer(settings, request, listings, cache);
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(fields_of(response), c.response_fields);
            const std::string body = body_of(response);
            if (c.body.whole) {
                EXPECT_EQ(body, c.body.text);
            } else {
                EXPECT_NE(body.find(c.body.text), std::string::npos) << body;
            }
        }
    }
}

// What a folder's listing page shows comes from the listing cache until the
// page's time to live has passed on the monotonic clock the handler is given.
TEST_F(RequestHandlerTest, ListingPagesComeFromTheCacheUntilTheyExpire) {
    const Config settings = settings_for(Settings::Listing);
    ListingCache listings(10, 60);
    RequestHead request;
    request.method = "GET";
    request.target = "/docs/";
    const std::string added = "<a href=\"/docs/added.txt\">added.txt</a>";
    const auto page = [&] { return body_of(answer(settings, request, listings)); };

    steady_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EXPECT_EQ(page().find(added), std::string::npos);
    tree_.write("www/docs/added.txt", "added");
    steady_now += std::chrono::seconds(59);
    EXPECT_EQ(page().find(added), std::string::npos) << "served from the cache";
    steady_now += std::chrono::seconds(1);
    EXPECT_NE(page().find(added), std::string::npos) << "rendered again once expired";
}

// With relative listing links on, a page whose address ends in "/" links
// its entries and parent relative to itself; the same folder asked for
// without the slash (no redirect) keeps absolute links, though both pages
// pass through one listing cache.
TEST_F(RequestHandlerTest, ListingLinksAreRelativeWhereThePageAddressEndsInASlash) {
    Config settings = settings_for(Settings::Listing);
    settings.relative_listing_links = true;
    ListingCache listings(10, 60);
    struct Page {
        std::string_view target;
        std::vector<std::string_view> links;
    };
    const Page pages[] = {
        {"/docs/", {"<a href=\"../\">[parent folder]", "<a href=\"note.txt\">note.txt</a>"}},
        {"/docs", {"<a href=\"/\">[parent folder]", "<a href=\"/docs/note.txt\">note.txt</a>"}},
        {"/docs/?x=1", {"<a href=\"note.txt\">note.txt</a>"}},
        {"/", {"<a href=\"docs/\">docs/</a>", "<a href=\"a b.txt\">a b.txt</a>"}},
    };
    for (int round = 0; round < 2; ++round) {  // rendered, then from the cache
        for (const Page& c : pages) {
            SCOPED_TRACE(c.target);
            RequestHead request;
            request.method = "GET";
            request.target = c.target;
            const std::string page = body_of(answer(settings, request, listings));
            for (std::string_view link : c.links) {
                EXPECT_NE(page.find(link), std::string::npos) << page;
            }
        }
    }
}

// A file answered by a plain name is kept in the worker's open-file cache for
// the next request; answers through a link, index files, listings and misses
// leave nothing there.
TEST_F(RequestHandlerTest, KeepsWhatItOpenedByAPlainNameInTheWorkersCache) {
    OpenFileCache file_cache({});
    if (!file_cache.active()) GTEST_SKIP() << "no change notification here";
    const Config settings = settings_for(Settings::Listing);
    ListingCache listings(10, 60);
    for (std::string_view target : {"/in.txt", "/site/", "/docs/", "/nothing.txt", "/a.txt"}) {
        RequestHead request;
        request.method = "GET";
        request.target = target;
        answer(settings, request, listings, &file_cache);
    }
    EXPECT_EQ(file_cache.size(), 1u);
    EXPECT_NE(file_cache.find(*safe_path_, "a.txt"), nullptr);
}

}  // namespace
}  // namespace orvane

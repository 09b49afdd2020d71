#include "serve/request_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "core/config.hpp"
#include "serve/builtin_resources.hpp"
#include "serve/content_tag.hpp"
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

// A field's value, or "(none)".
std::string field_of(const Response& response, std::string_view name) {
    for (std::size_t i = 0; i < response.header_count; ++i) {
        if (response.headers[i].name == name) return std::string(response.headers[i].value.view());
    }
    return "(none)";
}

enum class Settings {
    Plain,
    Listing,
    Site,
    SiteListing,
    Debug,
    Fallback,
    FallbackGone,
    FallbackOut,
    NotFoundPage,
    NotFoundPageGone,
    NotFoundPageOut
};

// Plain: every opt-in key off. Listing: listings with one index name. Site:
// what hosting a website turns on, listings off, an index name leading out
// first. SiteListing: Site with listings. Fallback: Site with app/index.html
// as the fallback page. NotFoundPage: Site with 404.html as the 404 page and
// a fallback page that is missing. The Gone and Out variants: Plain with a
// page that is missing or a link leading outside.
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
        case Settings::Fallback:
            settings = settings_for(Settings::Site);
            settings.fallback_page = "app/index.html";
            break;
        case Settings::FallbackGone: settings.fallback_page = "gone.html"; break;
        case Settings::FallbackOut: settings.fallback_page = "out.txt"; break;
        case Settings::NotFoundPage:
            settings = settings_for(Settings::Site);
            settings.fallback_page = "gone.html";
            settings.not_found_page = "404.html";
            break;
        case Settings::NotFoundPageGone: settings.not_found_page = "gone.html"; break;
        case Settings::NotFoundPageOut: settings.not_found_page = "out.txt"; break;
    }
    return settings;
}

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

// The tree, made in a fresh folder that is also the working folder, where
// built-in and debug paths are looked for first:
//   dummy.htm, secret.txt (outside the base)
//   www/a.txt, "www/a b.txt", www/cfg, www/<0xFF>, www/pattern.bin (64 offset bytes),
//   www/future.txt (modified after now), www/docs/note.txt,
//   www/site/index.html, www/site/escape.html -> ../../secret.txt,
//   www/out.txt -> ../secret.txt, www/up -> .., www/in.txt -> a.txt,
//   www/app/index.html, www/404.html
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
        tree_.write("www/app/index.html", "<p>app</p>");
        tree_.write("www/404.html", "<h1>gone</h1>");
        tree_.link("www/site/escape.html", "../../secret.txt");
        tree_.link("www/out.txt", "../secret.txt");
        tree_.link("www/up", "..");
        tree_.link("www/in.txt", "a.txt");
        for (const char* name :
             {"www/a.txt", "www/pattern.bin", "www/site/index.html", "www/app/index.html"})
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

    // Each case is answered three times: without an open-file cache, with a
    // fresh one, and from that cache again (a file it kept is answered from
    // what it keeps): the three answers are the same.
    void expect_answers(std::span<const Case> cases) const {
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

    test::TempTree tree_;
    std::shared_ptr<const SafePath> safe_path_;
    fs::path working_folder_;
};

RequestHead with_range(std::string_view range) {
    RequestHead request;
    request.range = range;
    return request;
}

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
        // Built-in and debug paths: no Range; a built-in carries the tag of its bytes
        {"built-in path with the signature off",
         Plain,
         "GET",
         "/7b3e91c05d.css",
         {},
         404,
         "",
         bytes("Not Found")},
        {"built-in stylesheet", Site, "GET", "/7b3e91c05d.css", with_range("bytes=0-3"), 200,
         "Content-Type: text/css; charset=utf-8\nETag: (tag)\n", bytes(stylesheet)},
        {"built-in logo with a query",
         Site,
         "GET",
         "/7b3e91c05d.png?v=2",
         {},
         200,
         "Content-Type: image/png\nETag: (tag)\n",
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
    expect_answers(cases);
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

// With conditional requests, a built-in file carries the tag of the bytes
// sent: the compiled-in copy's, or that of the working folder's copy, read
// through the file that is sent, so the same bytes give the same tag and an
// edited copy another; If-None-Match and If-Match test it, and neither the
// date fields nor Range change the answer.
TEST_F(RequestHandlerTest, BuiltInFilesCarryTheTagOfTheBytesSent) {
    Config settings = settings_for(Settings::Site);
    ListingCache listings(10, 60);
    auto get = [&](std::string_view target, RequestHead request = {}) {
        request.method = "GET";
        request.target = target;
        return answer(settings, request, listings);
    };
    auto none_match = [](std::string_view list) {
        RequestHead request;
        request.if_none_match = list;
        return request;
    };
    for (const auto& [url, resource] :
         {std::pair{stylesheet_url, stylesheet_resource}, std::pair{logo_url, logo_resource},
          std::pair{manual_url, manual_resource}}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(field_of(get(url), "ETag"),
                  content_tag_of(*builtin_resource_bytes(resource)).view());
    }

    const std::string css(*builtin_resource_bytes(stylesheet_resource));
    const std::string tag(content_tag_of(css).view());
    const std::string weak = "W/" + tag;  // the requests' fields refer to it
    const std::string type = "Content-Type: text/css; charset=utf-8\n";
    RequestHead other_match;
    other_match.if_match = "\"x\"";
    RequestHead dated;
    dated.if_modified_since = "Wed, 01 Jul 2026 00:00:00 GMT";
    dated.if_unmodified_since = "Thu, 01 Jan 1970 00:00:00 GMT";
    RequestHead range_if = with_range("bytes=0-3");
    range_if.if_range = "\"x\"";
    struct Step {
        std::string name;
        RequestHead fields;
        unsigned status;
        std::string fields_text;  // the tag shows as "(tag)"
        std::string body;
    };
    const Step compiled_in[] = {
        {"plain", {}, 200, type + "ETag: (tag)\n", css},
        {"none match: the tag", none_match(tag), 304, "ETag: (tag)\n", ""},
        {"none match: weak form", none_match(weak), 304, "ETag: (tag)\n", ""},
        {"none match: other", none_match("\"x\""), 200, type + "ETag: (tag)\n", css},
        {"match: other", other_match, 412, "", "Precondition Failed"},
        {"date fields", dated, 200, type + "ETag: (tag)\n", css},
        {"range", range_if, 200, type + "ETag: (tag)\n", css},
    };
    for (const Step& step : compiled_in) {
        SCOPED_TRACE(step.name);
        const Response response = get(stylesheet_url, step.fields);
        EXPECT_EQ(response.status, step.status);
        EXPECT_EQ(fields_of(response), step.fields_text);
        if (step.status != 412) {
            EXPECT_EQ(field_of(response, "ETag"), tag);
        }
        EXPECT_EQ(body_of(response), step.body);
    }

    // The working folder's copy, the same bytes: the same tag, sent as a file.
    tree_.write("resources/styles.css", css);
    Response copy = get(stylesheet_url);
    EXPECT_EQ(fields_of(copy), "Accept-Ranges: bytes\nContent-Length: " +
                                   std::to_string(css.size()) + "\n" + type + "ETag: (tag)\n");
    EXPECT_EQ(field_of(copy, "ETag"), tag);
    EXPECT_EQ(get(stylesheet_url, none_match(tag)).status, 304u);

    // Edited: another tag, and the old one no longer matches.
    const std::string edited = css + "h1 { color: red; }\n";
    tree_.write("resources/styles.css", edited);
    copy = get(stylesheet_url, none_match(tag));
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(body_of(copy), edited);
    const std::string edited_tag = field_of(copy, "ETag");
    EXPECT_EQ(edited_tag, content_tag_of(edited).view());
    const Response revisit = get(stylesheet_url, none_match(edited_tag));
    EXPECT_EQ(revisit.status, 304);
    EXPECT_EQ(field_of(revisit, "ETag"), edited_tag);
    // Rewritten in place with as many bytes: the tag follows at once.
    std::string same_length = edited;
    same_length.back() = ' ';
    tree_.write("resources/styles.css", same_length);
    set_modified(tree_.path("resources/styles.css"), file_date);
    EXPECT_EQ(field_of(get(stylesheet_url, none_match(edited_tag)), "ETag"),
              content_tag_of(same_length).view());

    // Without the key: no tag, and the conditional fields change nothing.
    settings.conditional_requests = false;
    for (const RequestHead& fields : {none_match("*"), other_match}) {
        const Response response = get(stylesheet_url, fields);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(field_of(response, "ETag"), "(none)");
    }
}

// The fallback page answers a path that names nothing as a file of the base
// folder is answered; a path that names something, or cannot be looked up,
// is answered as before; a fallback page that is missing or leads outside
// leaves the plain 404. The 404 page is the body of every 404, whatever led
// to it, without validators or Range; when it cannot be served, the plain
// 404 stays.
TEST_F(RequestHandlerTest, FallbackAndNotFoundPages) {
    const std::string html = "Content-Type: text/html; charset=utf-8\n";
    const std::string dated = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\nETag: (tag)\n";
    const std::string app = "Accept-Ranges: bytes\nContent-Length: 10\n" + html + dated;
    const std::string gone = "Content-Length: 13\n" + html;
    RequestHead since;
    since.if_modified_since = "Tue, 14 Nov 2023 22:13:20 GMT";
    RequestHead range_and_any = with_range("bytes=0-2");
    range_and_any.if_none_match = "*";
    using enum Settings;
    const Case cases[] = {
        // Fallback page
        {"missing", Fallback, "GET", "/nothing.txt", {}, 200, app, bytes("<p>app</p>")},
        {"deep link", Fallback, "GET", "/app/deep/link", {}, 200, app, bytes("<p>app</p>")},
        {"below a file", Fallback, "GET", "/a.txt/x", {}, 200, app, bytes("<p>app</p>")},
        {"HEAD", Fallback, "HEAD", "/app/deep/link", {}, 200, app, bytes("<p>app</p>")},
        {"range", Fallback, "GET", "/nothing", with_range("bytes=0-2"), 206,
         "Accept-Ranges: bytes\nContent-Range: bytes 0-2/10\nContent-Length: 3\n" + html + dated,
         bytes("<p>")},
        {"not modified", Fallback, "GET", "/nothing", since, 304, dated, bytes("")},
        {"a file",
         Fallback,
         "GET",
         "/a.txt",
         {},
         200,
         "Accept-Ranges: bytes\nContent-Length: 5\nContent-Type: text/plain; charset=utf-8\n" +
             dated,
         bytes("alpha")},
        {"leading outside", Fallback, "GET", "/out.txt", {}, 403, "", bytes("Forbidden")},
        {"folder without an index", Fallback, "GET", "/docs/", {}, 404, "", bytes("Not Found")},
        {"other method", Fallback, "POST", "/nothing", {}, 404, "", bytes("Not Found")},
        {"not UTF-8", Fallback, "GET", "/%FF", {}, 404, "", bytes("Not Found")},
        {"fallback missing", FallbackGone, "GET", "/nothing", {}, 404, "", bytes("Not Found")},
        {"fallback leading outside",
         FallbackOut,
         "GET",
         "/nothing",
         {},
         404,
         "",
         bytes("Not Found")},
        // 404 page
        {"missing fallback",
         NotFoundPage,
         "GET",
         "/nothing",
         {},
         404,
         gone,
         bytes("<h1>gone</h1>")},
        {"other method", NotFoundPage, "POST", "/a.txt", {}, 404, gone, bytes("<h1>gone</h1>")},
        {"not UTF-8", NotFoundPage, "GET", "/%FF", {}, 404, gone, bytes("<h1>gone</h1>")},
        {"leading dots", NotFoundPage, "GET", "/.cfg", {}, 404, gone, bytes("<h1>gone</h1>")},
        {"folder", NotFoundPage, "GET", "/docs/", {}, 404, gone, bytes("<h1>gone</h1>")},
        {"range and a tag list", NotFoundPage, "GET", "/nothing", range_and_any, 404, gone,
         bytes("<h1>gone</h1>")},
        {"leading outside stays 403",
         NotFoundPage,
         "GET",
         "/out.txt",
         {},
         403,
         "",
         bytes("Forbidden")},
        {"page missing", NotFoundPageGone, "GET", "/nothing", {}, 404, "", bytes("Not Found")},
        {"page leading outside",
         NotFoundPageOut,
         "GET",
         "/nothing",
         {},
         404,
         "",
         bytes("Not Found")},
    };
    expect_answers(cases);
}

// A page kept by the open-file cache is served as it is now: a change to it
// shows in the next answer.
TEST_F(RequestHandlerTest, PagesAreNeverServedStale) {
    OpenFileCache file_cache({});
    ListingCache listings(10, 60);
    for (const auto& [variant, page] : {std::pair{Settings::Fallback, "www/app/index.html"},
                                        std::pair{Settings::NotFoundPage, "www/404.html"}}) {
        SCOPED_TRACE(page);
        const Config settings = settings_for(variant);
        RequestHead request;
        request.method = "GET";
        request.target = "/nothing";
        answer(settings, request, listings, &file_cache);
        tree_.write(page, "changed");
        EXPECT_EQ(body_of(answer(settings, request, listings, &file_cache)), "changed");
    }
}

}  // namespace
}  // namespace orvane

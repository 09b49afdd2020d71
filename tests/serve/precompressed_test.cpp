/*
 * Checks which bytes and header fields the request handler sends for a file that has compressed
 * copies (.br, .zst, .gz) beside it. The fixture builds a small tree under www and keeps its
 * contents in one map, which serves both to write the files and to check the answers. A table test
 * turns each case into settings and a request, runs it with and without an open-file cache, and
 * compares status, fields and body. A second test keeps one cache across several requests while a
 * copy is rewritten and then removed, so there the order of steps matters.
 */
#include "serve/precompressed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "serve/conditional.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/request_handler.hpp"
#include "serve/safe_path.hpp"
#include "support/server_process.hpp"

namespace orvane {
namespace {

// The handler's clock and etag_of both use this moment, so the expected tags and the sent ones are
// worked out from the same "now".
constexpr std::int64_t wall_now = 1782864000;   // Wed, 01 Jul 2026 00:00:00 GMT
// Lies before wall_now and is given to every file in files(). Because an original and its siblings
// share one date, the cases where one's tag must not match the other's cannot pass merely through
// different dates.
constexpr std::int64_t file_date = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Both clocks stand still: the steady one at its epoch, the wall one at wall_now. No result
// depends on when or how slowly the test runs.
HandlerClocks test_clocks() {
    return {[] { return std::chrono::steady_clock::time_point(); }, [] { return wall_now; }};
}

// The bytes an answer sends (a HEAD answer too: the connection leaves them out).
std::string body_of(const Response& response) {
    // A body is either a stretch of a file or held in memory; a null pointer here means the
    // latter.
    const auto* file = std::get_if<FileBody>(&response.body);
    if (file == nullptr) return std::string(response.memory_body());
    // Bytes the open-file cache already holds are cut to the answer's stretch: for "bytes=8-15"
    // that is offset 8, count 8.
    if (const std::string* held = file->held_contents())
        return held->substr(file->offset, file->count);
    std::string bytes(file->count, '\0');
    auto got = platform::read_at(file->handle(), bytes.data(), bytes.size(), file->offset);
    // Cut to what was really read, so a failed read gives an empty string and not a run of zero
    // bytes.
    bytes.resize(got ? got.value : 0);
    return bytes;
}

// Every field of an answer by name, its own and the lasting ones, with the
// content-length the writer fills in.
std::map<std::string, std::string, std::less<>> fields_of(const Response& response) {
    // The transparent std::less<> lets callers look a name up by string_view without building a
    // string. Names compare exactly, case included.
    std::map<std::string, std::string, std::less<>> fields;
    for (std::size_t i = 0; i < response.header_count; ++i) {
        const HeaderField& field = response.headers[i];
        // The stored value of this field is only a mark, so the length is taken from the body
        // instead.
        fields[std::string(field.name)] = field.name == "Content-Length"
                                              ? std::to_string(response.body_length())
                                              : std::string(field.value.view());
    }
    for (const LastingField& field : response.lasting_fields) {
        // A lasting field must not repeat a name already collected; the assignment below would
        // otherwise hide the first value.
        EXPECT_FALSE(fields.contains(field.name)) << "twice: " << field.name;
        fields[std::string(field.name)] = field.value;
    }
    return fields;
}

// The tree (a fresh folder, which is also the working folder):
//   secret.br (outside the base)
//   www/app.js with app.js.br, app.js.zst and app.js.gz: four lengths and contents
//   www/only.css with only.css.gz; www/plain.txt alone
//   www/out.txt with out.txt.br -> ../secret.br (leads outside)
//   www/dir.txt with a folder dir.txt.gz/
//   www/in.txt with in.txt.br -> app.js.br (a link inside)
//   www/site/index.html with index.html.br; www/sub/x.js with x.js.gz
class PrecompressedSiblings : public ::testing::Test {
protected:
    // Contents are written first, then links and the folder, and the dates are set last, because
    // writing a file changes its modification time.
    void SetUp() override {
        tree_.write("secret.br", "SECRET");
        for (const auto& [name, bytes] : files()) tree_.write("www/" + name, bytes);
        // The target is relative to the link's own folder, so from www it reaches secret.br one
        // level up, outside the base.
        tree_.link("www/out.txt.br", "../secret.br");
        tree_.folder("www/dir.txt.gz");
        // Gives the folder that bears a sibling's name some content of its own.
        tree_.write("www/dir.txt.gz/inner", "inner");
        // The answer for in.txt then carries the bytes and the tag of app.js.br, but the type that
        // belongs to in.txt.
        tree_.link("www/in.txt.br", "app.js.br");
        // Only the regular files of the map are dated. The links, secret.br and the folder with
        // its inner file are not in it and keep the times they got when made.
        for (const auto& [name, bytes] : files()) {
            const std::string path = tree_.path("www/" + name);
            const timespec times[2] = {{file_date, 0}, {file_date, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        }
        safe_path_ = SafePath::create(tree_.path("www"));
        ASSERT_TRUE(safe_path_);
    }

    // Single source of the contents: SetUp writes them and the tests compare against them. The
    // four app.js variants begin with different letters and differ in length, so a wrong choice
    // shows in both body and Content-Length. The leading letter counts too: 1 + 40 makes the 41
    // seen in "bytes 8-15/41", and 1 + 64 the 65 of the original.
    static const std::map<std::string, std::string>& files() {
        // Built once and kept for the whole run, so references into it stay valid across tests.
        static const std::map<std::string, std::string> bytes = {
            {"app.js", "O" + test::offset_pattern(64)},
            {"app.js.br", "B" + test::offset_pattern(40)},
            {"app.js.zst", "Z" + test::offset_pattern(48)},
            {"app.js.gz", "G" + test::offset_pattern(56)},
            {"only.css", "css original"},
            {"only.css.gz", "css gzip"},
            {"plain.txt", "plain"},
            {"out.txt", "out"},
            {"dir.txt", "dir"},
            {"in.txt", "in"},
            {"site/index.html", "<p>index</p>"},
            {"site/index.html.br", "index br"},
            {"sub/x.js", "x original"},
            {"sub/x.js.gz", "x gzip"},
        };
        return bytes;
    }

    // The entity tag a file of www has now.
    std::string etag_of(const std::string& name) const {
        // Opens the file anew on each call, so the tag describes the file on disk at that moment
        // and owes nothing to a cache under test.
        auto opened = platform::open_for_reading(tree_.path("www/" + name));
        EXPECT_TRUE(opened) << name;
        auto info = platform::file_info(opened.value.get());
        // Copied into a string so that the result does not depend on the validators object, which
        // is gone after this statement.
        return std::string(validators_of(info.value, wall_now).etag());
    }

    // Runs one request through the handler. A null file_cache means working without an open-file
    // cache; a given one carries state from one call to the next.
    Response answer(const Config& settings, const RequestHead& request,
                    OpenFileCache* file_cache) const {
        // New for every call, so no listing page survives into the next answer.
        ListingCache listings(10, 60);
        const HandlerContext context{settings, *safe_path_, listings, file_cache, test_clocks()};
        return handle_request(request, "192.0.2.1", context);
    }

    // Declared before safe_path_ and therefore destroyed after it: the folder outlives the path
    // object created on it.
    test::TempTree tree_;
    std::shared_ptr<const SafePath> safe_path_;
};

// Off: every website key but the siblings'. On: the same with br, zstd and
// gzip siblings. Bare: the siblings only (no type, no validators, no HEAD).
enum class Settings { Off, On, Bare };

// The two conditions overlap on purpose: On passes both, Off only the first and Bare only the
// second. Off against On thus shows what the siblings add, and Bare shows that they need none of
// the other keys.
Config settings_for(Settings variant) {
    Config settings;
    if (variant != Settings::Bare) {
        settings.enable_directory_listing = true;
        settings.directory_index = std::vector<std::string>{"index.html"};
        settings.send_content_type = true;
        settings.answer_head = true;
        settings.conditional_requests = true;
    }
    if (variant != Settings::Off) {
        using enum ContentCoding;
        // The order is the server's preference when the client weighs codings equally. For "gzip,
        // deflate, br, zstd" the answer is br although gzip is named first; with "gzip;q=0.5,
        // zstd;q=0.9" the weights decide and zstd wins.
        settings.precompressed_encodings = {Brotli, Zstd, Gzip};
    }
    return settings;
}

// Each case is answered without an open-file cache, with a fresh one, and
// from that cache again: the answers are the same.
TEST_F(PrecompressedSiblings, AnswersComeFromTheBestAcceptedSiblingAndVary) {
    // Names the codings in another order than the server's and includes deflate, for which no
    // sibling is configured, so neither may sway the choice.
    const std::string all = "gzip, deflate, br, zstd";
    // The type follows the requested name app.js even when app.js.br or app.js.gz is sent.
    const std::string js = "text/javascript; charset=utf-8";
    // Rows are filled by position, so a new member has to be added to every row at the same place.
    // An empty {} among the optional members means that the request lacks that field.
    struct Case {
        std::string name;
        Settings settings;
        std::string_view method = "GET";
        std::string_view target;
        std::optional<std::string> accept_encoding;
        std::optional<std::string> range;
        std::optional<std::string> if_none_match;
        std::optional<std::string> if_range;
        std::optional<std::string> if_match;
        unsigned status;
        // Must be a key of files(), or empty where a status text is the body (412 and 416). For a
        // 304 it names the file whose tag is expected, though no bytes are sent.
        std::string served;         // the file whose bytes, length and tag are sent
        // For a 206 the expected bytes are cut out by the positions in this text, so it drives the
        // body check as well.
        std::string content_range;  // expected Content-Range, or empty for none
        // Empty for the original, and also for 304, 412 and 416, even if a sibling was chosen on
        // the way there.
        std::string encoding;       // expected Content-Encoding, or empty for none
        bool vary;                  // whether vary: accept-encoding is expected
        std::string type;           // expected Content-Type, or empty for none
    };
    using enum Settings;
    // Read from the files at run time, since the tree is made afresh for each test. They serve as
    // request fields in the table below.
    const std::string app_br = etag_of("app.js.br");
    const std::string app = etag_of("app.js");
    // Choosing the sibling comes before ranges and preconditions. "bytes=50-60" is a 206 on the 65
    // bytes of app.js but a 416 on the 41 bytes of app.js.br, and the tag of one file never
    // validates the other.
    const Case cases[] = {
        // Choice by Accept-Encoding, in the server's order on a tie.
        {"a browser's field",
         On,
         "GET",
         "/app.js",
         all,
         {},
         {},
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         js},
        {"gzip only",
         On,
         "GET",
         "/app.js",
         "gzip",
         {},
         {},
         {},
         {},
         200,
         "app.js.gz",
         "",
         "gzip",
         true,
         js},
        {"weights",
         On,
         "GET",
         "/app.js",
         "gzip;q=0.5, zstd;q=0.9",
         {},
         {},
         {},
         {},
         200,
         "app.js.zst",
         "",
         "zstd",
         true,
         js},
        {"x-gzip and upper case",
         On,
         "GET",
         "/app.js",
         "X-GZIP",
         {},
         {},
         {},
         {},
         200,
         "app.js.gz",
         "",
         "gzip",
         true,
         js},
        {"HEAD as GET",
         On,
         "HEAD",
         "/app.js",
         "br",
         {},
         {},
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         js},
        // The original, with vary: the answer would differ for another field.
        {"no field", On, "GET", "/app.js", {}, {}, {}, {}, {}, 200, "app.js", "", "", true, js},
        {"identity",
         On,
         "GET",
         "/app.js",
         "identity",
         {},
         {},
         {},
         {},
         200,
         "app.js",
         "",
         "",
         true,
         js},
        {"every coding refused",
         On,
         "GET",
         "/app.js",
         "br;q=0, gzip;q=0, *;q=0",
         {},
         {},
         {},
         {},
         200,
         "app.js",
         "",
         "",
         true,
         js},
        {"only a coding without a sibling accepted",
         On,
         "GET",
         "/only.css",
         "br",
         {},
         {},
         {},
         {},
         200,
         "only.css",
         "",
         "",
         true,
         "text/css; charset=utf-8"},
        {"the one sibling there",
         On,
         "GET",
         "/only.css",
         "br, gzip",
         {},
         {},
         {},
         {},
         200,
         "only.css.gz",
         "",
         "gzip",
         true,
         "text/css; charset=utf-8"},
        // Ranges apply to the encoded bytes.
        {"range of the sibling",
         On,
         "GET",
         "/app.js",
         "br",
         "bytes=8-15",
         {},
         {},
         {},
         206,
         "app.js.br",
         "bytes 8-15/41",
         "br",
         true,
         js},
        {"range beyond the sibling's end",
         On,
         "GET",
         "/app.js",
         "br",
         "bytes=50-60",
         {},
         {},
         {},
         416,
         "",
         "bytes */41",
         "",
         true,
         ""},
        {"range of the original",
         On,
         "GET",
         "/app.js",
         {},
         "bytes=50-60",
         {},
         {},
         {},
         206,
         "app.js",
         "bytes 50-60/65",
         "",
         true,
         js},
        // Validators are the sibling's own.
        {"sibling's tag: not modified",
         On,
         "GET",
         "/app.js",
         "br",
         {},
         app_br,
         {},
         {},
         304,
         "app.js.br",
         "",
         "",
         true,
         ""},
        {"original's tag does not match the sibling",
         On,
         "GET",
         "/app.js",
         "br",
         {},
         app,
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         js},
        {"sibling's tag does not match the original",
         On,
         "GET",
         "/app.js",
         {},
         {},
         app_br,
         {},
         {},
         200,
         "app.js",
         "",
         "",
         true,
         js},
        {"If-Range with the sibling's tag",
         On,
         "GET",
         "/app.js",
         "br",
         "bytes=0-3",
         {},
         app_br,
         {},
         206,
         "app.js.br",
         "bytes 0-3/41",
         "br",
         true,
         js},
        {"If-Range with the original's tag: the whole sibling",
         On,
         "GET",
         "/app.js",
         "br",
         "bytes=0-3",
         {},
         app,
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         js},
        {"If-Match fails", On, "GET", "/app.js", "br", {}, {}, {}, app, 412, "", "", "", true, ""},
        // What is not a usable sibling.
        {"no sibling: no vary",
         On,
         "GET",
         "/plain.txt",
         all,
         {},
         {},
         {},
         {},
         200,
         "plain.txt",
         "",
         "",
         false,
         "text/plain; charset=utf-8"},
        {"a sibling leading outside",
         On,
         "GET",
         "/out.txt",
         "br",
         {},
         {},
         {},
         {},
         200,
         "out.txt",
         "",
         "",
         false,
         "text/plain; charset=utf-8"},
        {"a folder named like a sibling",
         On,
         "GET",
         "/dir.txt",
         "gzip",
         {},
         {},
         {},
         {},
         200,
         "dir.txt",
         "",
         "",
         false,
         "text/plain; charset=utf-8"},
        {"a sibling reached through a link inside",
         On,
         "GET",
         "/in.txt",
         "br",
         {},
         {},
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         "text/plain; charset=utf-8"},
        {"a sibling asked for by its own name",
         On,
         "GET",
         "/app.js.br",
         "br",
         {},
         {},
         {},
         {},
         200,
         "app.js.br",
         "",
         "",
         false,
         ""},
        // Index files and deeper paths.
        {"index file's sibling",
         On,
         "GET",
         "/site/",
         "br",
         {},
         {},
         {},
         {},
         200,
         "site/index.html.br",
         "",
         "br",
         true,
         "text/html; charset=utf-8"},
        {"a sibling below a folder",
         On,
         "GET",
         "/sub/x.js",
         "gzip",
         {},
         {},
         {},
         {},
         200,
         "sub/x.js.gz",
         "",
         "gzip",
         true,
         js},
        // Off: the original, as if there were no siblings.
        {"off", Off, "GET", "/app.js", all, {}, {}, {}, {}, 200, "app.js", "", "", false, js},
        {"off, index file",
         Off,
         "GET",
         "/site/",
         "br",
         {},
         {},
         {},
         {},
         200,
         "site/index.html",
         "",
         "",
         false,
         "text/html; charset=utf-8"},
        // The siblings alone: no type and no validators come with them.
        {"bare",
         Bare,
         "GET",
         "/app.js",
         "br",
         {},
         {},
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         ""},
        {"bare, If-None-Match ignored",
         Bare,
         "GET",
         "/app.js",
         "br",
         {},
         app_br,
         {},
         {},
         200,
         "app.js.br",
         "",
         "br",
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Config settings = settings_for(c.settings);
        RequestHead request;
        request.method = c.method;
        request.target = c.target;
        request.accept_encoding = c.accept_encoding;
        request.range = c.range;
        request.if_none_match = c.if_none_match;
        request.if_range = c.if_range;
        request.if_match = c.if_match;
        // A new cache for every case, so the second round starts empty and nothing is left over
        // from the case before.
        OpenFileCache file_cache({});
        // The third round meets what the second one left in the cache. The cast gives all three
        // elements one type, without which the braced list could not be deduced.
        for (OpenFileCache* cache :
             {static_cast<OpenFileCache*>(nullptr), &file_cache, &file_cache}) {
            SCOPED_TRACE(cache == nullptr ? "without an open-file cache" : "with one");
            const Response response = answer(settings, request, cache);
            auto fields = fields_of(response);
            EXPECT_EQ(response.status, c.status);
            // A missing field reads as an empty string, which is how an empty expectation in the
            // table comes to mean "not sent".
            auto field = [&](std::string_view name) {
                auto found = fields.find(name);
                return found == fields.end() ? std::string() : found->second;
            };
            EXPECT_EQ(field("Content-Encoding"), c.encoding);
            EXPECT_EQ(field("Vary"), c.vary ? "accept-encoding" : "");
            EXPECT_EQ(field("Content-Type"), c.type);
            EXPECT_EQ(field("Content-Range"), c.content_range);
            // The checks above have run for these answers too; those below need a file to compare
            // with.
            if (c.served.empty()) continue;  // a status body
            const std::string& whole = files().at(c.served);
            // Without conditional requests the tag must be missing altogether, not just different.
            const bool validators = c.settings != Bare;
            EXPECT_EQ(field("ETag"), validators ? etag_of(c.served) : "");
            // Only the tag and an empty body are checked here; the comparisons below expect the
            // file's bytes.
            if (c.status == 304) {
                EXPECT_EQ(body_of(response), "");
                continue;
            }
            std::string expected = whole;
            if (c.status == 206) {
                // For "bytes 8-15/41", skipping the six characters of "bytes " leaves "8-15/41",
                // and stoul stops at the dash: 8.
                const std::size_t first = std::stoul(c.content_range.substr(6));
                // The text after the dash is "15/41", and stoul stops at the slash: 15.
                const std::size_t last =
                    std::stoul(c.content_range.substr(c.content_range.find('-') + 1));
                // Both positions are inclusive, hence the + 1: 15 - 8 + 1 = 8 bytes.
                expected = whole.substr(first, last - first + 1);
            }
            EXPECT_EQ(body_of(response), expected);
            // Holds for HEAD as well, whose length must be that of the body a GET would get.
            EXPECT_EQ(field("Content-Length"), std::to_string(expected.size()));
        }
    }
}

// A sibling is kept in the worker's open-file cache under its own path, and
// a change to it is seen by the next request as a change to any kept file.
TEST_F(PrecompressedSiblings, KeptSiblingsAreNeverStale) {
    OpenFileCache file_cache({});
    // Whether changes can be noticed depends on the system, and the checks of kept entries below
    // make sense only where they can.
    if (!file_cache.active()) GTEST_SKIP() << "no change notification here";
    const Config settings = settings_for(Settings::On);
    RequestHead request;
    request.method = "GET";
    request.target = "/app.js";
    // Only br is accepted, so once that sibling is gone the answer must be the original and not
    // the zstd or gzip copy.
    request.accept_encoding = "br";
    EXPECT_EQ(body_of(answer(settings, request, &file_cache)), files().at("app.js.br"));
    // The original is kept as well, although only its sibling's bytes were sent.
    EXPECT_NE(file_cache.find(*safe_path_, "app.js"), nullptr);
    EXPECT_NE(file_cache.find(*safe_path_, "app.js.br"), nullptr);

    // The new content has 9 bytes instead of 41, so an answer from the old entry would differ in
    // length too.
    tree_.write("www/app.js.br", "rewritten");
    EXPECT_EQ(body_of(answer(settings, request, &file_cache)), "rewritten");
    // Removal must be noticed like a rewrite: the entry still in the cache may not be served for a
    // file that no longer exists.
    std::filesystem::remove(tree_.path("www/app.js.br"));
    const Response original = answer(settings, request, &file_cache);
    EXPECT_EQ(body_of(original), files().at("app.js"));
    // zstd and gzip siblings remain, so the original still varies.
    EXPECT_EQ(fields_of(original).count("Vary"), 1u);
}

}  // namespace
}  // namespace orvane

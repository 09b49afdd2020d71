// End-to-end: the configuration keys for hosting a website, each against the
// real binary twice: with the key absent (today's answers, byte for byte but
// the date) and with it on (the new answers), over fresh and kept-alive
// connections. Real clients (curl, wget) check HEAD.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "http/http_date.hpp"
#include "platform/platform.hpp"
#include "support/server_process.hpp"

// Starts one server process per entry of server_settings, publishes one shared tree through all of
// them, and keeps them running for the whole suite. A test states each request as a row with two
// complete expected answers; run_table sends the rows to a server without the key and to one with
// it, and compares the full text, so the order of header fields counts. Some expected values come
// from live answers or from the source resources instead of literals. Log checks mark the end of a
// server's output before the request and read from there. The last test runs curl and wget, which
// receive this environment.
extern char** environ;

namespace orvane::test {
namespace {

// 2024-01-02T03:04:05.678901234Z: the modification time of the files whose
// Last-Modified the tables name.
constexpr std::int64_t fixed_seconds = 1704164645;
// The same instant as fixed_seconds in the form HTTP uses, so the two must be changed together. It
// has whole seconds only: files stamped with 678901234 extra nanoseconds are still expected to
// report 03:04:05.
constexpr const char* fixed_date = "Tue, 02 Jan 2024 03:04:05 GMT";

void set_modified(const std::string& path, std::int64_t seconds, long nanoseconds) {
    // The first entry is the access time and the second the modification time; both get the same
    // value. Writing a file again moves its modification time to now, so this has to run after the
    // last write to the path.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    // With the flags at 0 a symbolic link is followed, so the file it points to is stamped and not
    // the link. Failure throws, because the expected dates and conditional answers would make no
    // sense with another time.
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed");
}

void build_tree(const TempTree& tree) {
    tree.write("www/a.txt", "alpha");
    tree.write("www/page.HTML", "<p>page</p>");
    tree.write("www/app.mjs", "export const x = 1;\n");
    tree.write("www/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The length is given because the content starts with a zero byte: built from the bare
    // literal, the string would end there and the file would be empty.
    tree.write("www/add.wasm", std::string("\0asm\1\0\0\0", 8));
    tree.write("www/data.json", "{}");
    tree.write("www/noext", "no extension");
    tree.write("www/odd.unknownext", "unknown");
    tree.write("www/k.bin", offset_pattern(1000));
    tree.write("www/k.txt", offset_pattern(1000));
    tree.write("www/table.csv", "a,b\n");
    tree.write("www/page.gmi", "# gemini");
    tree.link("www/in.lnk", "a.txt");
    // The target is relative to the folder of the link, so from www it names outside.txt beside
    // www, outside the published folder. Tests expect 403 for this link, while in.lnk, which stays
    // inside, is delivered like a.txt.
    tree.link("www/out.lnk", "../outside.txt");
    tree.write("outside.txt", "outside");
    tree.write("www/c.txt", "conditional");
    tree.write("www/docs/readme.txt", "readme");
    tree.write("www/site/index.html", "<p>site</p>");
    tree.write("www/idx_htm/index.htm", "htm only");
    tree.write("www/spa/index.html", "<p>spa</p>");
    tree.write("www/404.html", "<h1>gone</h1>");
    // These names contain characters that matter in URLs or HTML: a space, a percent sign, # and
    // ?, a UTF-8 letter, angle brackets. Each folder gets an empty file f so that its listing has
    // at least one entry whose link can be checked.
    for (const char* name : {"a b", "50%", "q#?x", "\xC3\xA9", "<x>"}) {
        if (server_is_windows() &&
            std::string_view(name).find_first_of("?<>") != std::string_view::npos) {
            // This drops two of the names, the one with the question mark and the one with angle
            // brackets. Tests that request these folders test server_is_windows() as well and
            // leave out the same rows.
            continue;  // no name on Windows
        }
        tree.write(std::string("www/") + name + "/f", "");
    }
    // Mixed case and numbers of different length make natural order visible: it puts file2.txt
    // before file10.txt, which comparing character by character would not, and v10 after V9.
    // NaturalListingOrder spells out the expected sequence, so a name added here must be added
    // there.
    for (const char* name : {"file10.txt", "b", "file2.txt", "A", "File1.txt"}) {
        tree.write(std::string("www/nat/") + name, "");
    }
    tree.folder("www/nat/v10");
    tree.folder("www/nat/V9");
    // This comes last because the writes above would reset the times. Tables that expect
    // fixed_date rely on these stamps; the other files keep the time at which they were written.
    for (const char* file : {"www/c.txt", "www/k.txt", "www/site/index.html"}) {
        set_modified(tree.path(file), fixed_seconds, 678901234);
    }
}

// Every server publishes www with listings, index files and the signature;
// each differs from the first by the settings named.
const std::map<std::string, std::string> server_settings = {
    {"defaults", ""},
    {"listing off", R"("enableDirectoryListing": false)"},
    {"sendContentType",
     R"("sendContentType": true, "contentTypes": {"gmi": "text/gemini", ".BIN": "application/x-demo", "csv": ""})"},
    {"answerHead", R"("answerHead": true)"},
    {"conditionalRequests", R"("conditionalRequests": true)"},
    {"redirectFolders", R"("redirectFolders": true)"},
    {"indexWithoutListing", R"("enableDirectoryListing": false, "indexWithoutListing": true)"},
    {"redirect without listing",
     R"("enableDirectoryListing": false, "indexWithoutListing": true, "redirectFolders": true)"},
    {"naturalListingOrder", R"("naturalListingOrder": true)"},
    {"relativeListingLinks", R"("relativeListingLinks": true)"},
    {"headerRules", R"("conditionalRequests": true, "headerRules": [
        {"path": "/**", "fields": {"X-Content-Type-Options": "nosniff"}},
        {"path": "/docs/**", "fields": {"Cache-Control": "max-age=60"}},
        {"extensions": ["txt", "css"], "fields": {"cache-control": "no-cache",
                                                  "Access-Control-Allow-Origin": "*"}}])"},
    {"fallbackPage", R"("answerHead": true, "fallbackPage": "spa/index.html")"},
    {"notFoundPage", R"("answerHead": true, "notFoundPage": "404.html")"},
};

// Builds the JSON text for one server. The settings are bare members without a leading comma,
// spliced in before the closing brace, so an entry in server_settings must be valid in that place.
std::string server_config(unsigned short port, const std::string& settings) {
    std::string config =
        R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
        std::to_string(port) +
        R"("}], "directoryIndex": ["index.html", "index.htm"], "showServerSignature": 1)";
    // Listings are on unless the settings name the key themselves. The search is for the plain
    // text of the key, which keeps it from standing twice in one object when an entry turns
    // listings off.
    if (settings.find("enableDirectoryListing") == std::string::npos)
        config += R"(, "enableDirectoryListing": true)";
    // Empty settings skip the comma as well, since a comma before the closing brace would not be
    // valid JSON.
    if (!settings.empty()) config += ", " + settings;
    return config + "}";
}

// A whole file (200) with the fields that follow content-length.
std::string whole(const std::string& body, const Fields& more = {}) {
    // The fixed fields come first and the extra ones after content-length, which is the order
    // expected of answers made from files. For "alpha" this gives accept-ranges, then
    // content-length 5, then whatever more holds. Bodies held in memory need the length last and
    // are built separately in the tests.
    Fields fields = {{"accept-ranges", "bytes"}, {"content-length", std::to_string(body.size())}};
    fields.insert(fields.end(), more.begin(), more.end());
    return answer("200 OK", fields, body);
}

// Bytes 0-3 of c.txt ("conditional") as a 206, with the fields that follow
// content-length.
std::string part_of_c(const Fields& more = {}) {
    // Range ends are inclusive: 0-3 is four bytes, "cond", out of the 11 in "conditional".
    // Changing the content of c.txt means changing these literals and the tests that spell out its
    // body.
    Fields fields = {
        {"accept-ranges", "bytes"}, {"content-range", "bytes 0-3/11"}, {"content-length", "4"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return answer("206 Partial Content", fields, "cond");
}

// The reason phrase serves as both status text and body, so the length follows from it: "Not
// Found" gives content-length 9.
std::string status_only(const std::string& status, const std::string& reason) {
    return answer(status + " " + reason, {{"content-length", std::to_string(reason.size())}},
                  reason);
}

const std::string not_found = status_only("404", "Not Found");
// A HEAD answer announces the length its GET counterpart would have, here the 9 bytes of "Not
// Found", but sends no body.
const std::string not_found_head = answer("404 Not Found", {{"content-length", "9"}}, "");

// One request and its two expected answers in the text form that wire() gives. The columns off and
// on have the same type so that run_table can choose between them through a pointer to member.
struct Row {
    std::string method;
    std::string target;
    std::string headers;  // extra request header lines, each ending in CRLF
    std::string off;      // the answer with the key absent
    std::string on;       // the answer with the key on
};

// The last CRLF is the empty line that ends the request head. Extra headers must therefore bring
// their own line ends: without one, that CRLF would only finish the last header and the server
// would go on waiting for more.
std::string request_of(const std::string& method, const std::string& target,
                       const std::string& headers) {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

std::optional<HttpResponse> exchange(Client& client, const std::string& method,
                                     const std::string& target, const std::string& headers = {}) {
    client.send(request_of(method, target, headers));
    // The flag marks the answer to a HEAD, whose content-length counts a body that is not sent.
    // Reading such an answer like a GET would mean waiting for bytes that do not come.
    return client.read_response(method == "HEAD");
}

// The processes and the tree are shared by the tests of this suite, so a file one test writes
// under www stays visible to the later ones. Tests that need the listing of the root therefore
// fetch it at run time and do not hold a fixed copy.
class WebsiteKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        build_tree(*tree_);
        // The number in the folder name is the count of servers started so far, so the first gets
        // run-0 and the second run-1. It is unique because an entry is added in each round.
        for (const auto& [name, settings] : server_settings) {
            // One working folder per server: each writes its config.json and output there.
            const std::string dir = tree_->path("run-" + std::to_string(servers_.size()));
            std::filesystem::create_directories(dir);
            // The configuration names basePath as "www" relative to the server's own folder. The
            // link makes that the shared tree, so a file changed once is changed for all the
            // servers.
            std::filesystem::create_directory_symlink(tree_->path("www"), dir + "/www");
            // The same number must go into the configuration text and to ServerProcess; clients
            // later learn it through port(name).
            unsigned short port = free_port();
            servers_.emplace(
                name, std::make_unique<ServerProcess>(dir, server_config(port, settings), port));
        }
    }
    static void TearDownTestSuite() {
        // The servers go first, since their working folders and published files lie inside the
        // tree that is deleted next.
        servers_.clear();
        delete tree_;
    }
    // Runs after each test and looks at all the servers, including those the test did not use. A
    // process that died or wrote to its error output is thus noticed in the test during which it
    // happened, even if that test's own answers were right.
    void TearDown() override {
        for (const auto& [name, server] : servers_) {
            EXPECT_TRUE(server->running()) << name;
            EXPECT_EQ(server->err(), "") << name;
        }
    }

    // at() throws for a name missing from server_settings, where operator[] would quietly insert a
    // null pointer and the dereference would crash.
    static const ServerProcess& server(const std::string& name) { return *servers_.at(name); }
    static unsigned short port(const std::string& name) { return server(name).port(); }

    // Runs every row against the server without the key and the one with
    // it, each row on a fresh connection and then all rows on one
    // kept-alive connection per server (a HEAD answer that carried a body
    // would garble the answer after it).
    static void run_table(const std::string& off_server, const std::string& on_server,
                          const std::vector<Row>& rows) {
        // Each pair joins a server name with the Row column that holds its expected answers;
        // row.*expected then reads off or on. The body of the loop is thus the same for both
        // servers.
        for (const auto& [name, expected] :
             {std::pair{off_server, &Row::off}, std::pair{on_server, &Row::on}}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(name + ", fresh connection: " + row.method + " " + row.target + " " +
                             row.headers);
                Client client(port(name));
                auto response = exchange(client, row.method, row.target, row.headers);
                // A fatal assertion returns from run_table only: the remaining rows and the second
                // server are skipped, but the calling test carries on with its next statement.
                ASSERT_TRUE(response);
                EXPECT_EQ(wire(*response), row.*expected);
            }
            Client kept(port(name));
            for (const Row& row : rows) {
                SCOPED_TRACE(name + ", kept-alive connection: " + row.method + " " + row.target +
                             " " + row.headers);
                auto response = exchange(kept, row.method, row.target, row.headers);
                ASSERT_TRUE(response);
                EXPECT_EQ(wire(*response), row.*expected);
            }
        }
    }

    // What one request adds to a server's standard output, timestamps cut,
    // once it holds the number of lines expected.
    static std::string output_of(const std::string& name, const std::string& method,
                                 const std::string& target, std::size_t lines) {
        // The mark has to be taken before the request is sent, so that lines from earlier requests
        // are left out and those of this one are counted from the right place.
        const std::size_t mark = server(name).settled_size();
        Client client(port(name));
        EXPECT_TRUE(exchange(client, method, target));
        // The pattern takes in the opening bracket and the space after the Z, so the replacement
        // puts both back: "[2024-01-02T03:04:05.678Z " becomes "[<ts> ". Without this, the output
        // of two requests could not be compared as text. The fraction of a second is optional.
        static const std::regex timestamp(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");
        return std::regex_replace(server(name).output_since(mark, lines), timestamp, "[<ts> ");
    }

    static std::string listing_of(const std::string& target) {
        Client client(port("defaults"));
        auto response = exchange(client, "GET", target);
        // EXPECT is used because fatal assertions cannot stand in a function that returns a value.
        // A missing answer is recorded as a failure and gives an empty page, so the caller goes on
        // without dereferencing nothing.
        EXPECT_TRUE(response && response->status() == 200);
        return response ? response->body : std::string();
    }

    // Returns the tag with its quotes, ready to be put into a request header, or an empty string
    // when there is none. HeaderRules compares this tag with answers of a second server, so both
    // processes must derive the same tag for the same file.
    static std::string etag_of(const std::string& target) {
        Client client(port("conditionalRequests"));
        auto response = exchange(client, "GET", target);
        EXPECT_TRUE(response);
        return response ? response->header("etag").value_or("") : std::string();
    }

    // Set in SetUpTestSuite and deleted in TearDownTestSuite; the raw pointer lets the suite
    // decide when the tree goes, which has to be after the servers have ended.
    static inline TempTree* tree_ = nullptr;
    static inline std::map<std::string, std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(WebsiteKeys, ContentTypeByExtensionOnEveryFileListingAndBuiltInAnswer) {
    const std::string k = offset_pattern(1000);
    // The page comes from the server without the key and is also the expected body of the one with
    // it, so this test also shows that sending the type leaves the listing page as it was.
    const std::string docs = listing_of("/docs/");
    const std::string css = read_file(ORVANE_SOURCE_DIR "/resources/styles.css");
    const std::string png = read_file(ORVANE_SOURCE_DIR "/resources/logo.png");
    const std::string manual = read_file(ORVANE_SOURCE_DIR "/resources/manual.html");
    // Gives both columns for one file: the same body and fields, with content-type after
    // content-length as the only difference. The row helper below spreads the pair over off and
    // on.
    auto typed = [](const std::string& body, const std::string& type) {
        return std::pair{whole(body), whole(body, {{"content-type", type}})};
    };
    auto row = [](std::string target, std::pair<std::string, std::string> answers,
                  std::string headers = {}) {
        return Row{"GET", std::move(target), std::move(headers), std::move(answers.first),
                   std::move(answers.second)};
    };
    const std::string html = "text/html; charset=utf-8";
    // In-memory bodies: the connection adds content-length after the
    // answer's own fields.
    auto in_memory = [](const std::string& body, const std::string& type) {
        const std::string length = std::to_string(body.size());
        return std::pair{
            answer("200 OK", {{"content-length", length}}, body),
            answer("200 OK", {{"content-type", type}, {"content-length", length}}, body)};
    };
    // The settings of this server write one extension as ".BIN", yet /k.bin must get its type, so
    // a leading dot and the case of letters make no difference there. /page.HTML shows the same
    // for the case of the requested name. An empty type, as for csv, leaves the field out.
    run_table(
        "defaults", "sendContentType",
        {
            row("/a.txt", typed("alpha", "text/plain; charset=utf-8")),
            row("/page.HTML", typed("<p>page</p>", html)),
            row("/app.mjs", typed("export const x = 1;\n", "text/javascript; charset=utf-8")),
            row("/logo.svg", typed("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml")),
            row("/add.wasm", typed(std::string("\0asm\1\0\0\0", 8), "application/wasm")),
            row("/data.json", typed("{}", "application/json")),
            row("/in.lnk", typed("alpha", "text/plain; charset=utf-8")),  // the name served
            row("/site/", typed("<p>site</p>", html)),
            // configured: added, set for an extension of no type, removed
            row("/page.gmi", typed("# gemini", "text/gemini")),
            row("/k.bin", typed(k, "application/x-demo")),
            row("/table.csv", {whole("a,b\n"), whole("a,b\n")}),
            // no type: the client sniffs
            row("/noext", {whole("no extension"), whole("no extension")}),
            row("/odd.unknownext", {whole("unknown"), whole("unknown")}),
            // a part has the type of its file; refusals have none
            row("/k.txt",
                {answer("206 Partial Content",
                        {{"accept-ranges", "bytes"},
                         {"content-range", "bytes 8-15/1000"},
                         {"content-length", "8"}},
                        k.substr(8, 8)),
                 answer("206 Partial Content",
                        {{"accept-ranges", "bytes"},
                         {"content-range", "bytes 8-15/1000"},
                         {"content-length", "8"},
                         {"content-type", "text/plain; charset=utf-8"}},
                        k.substr(8, 8))},
                "Range: bytes=8-15\r\n"),
            row("/k.txt",
                {answer("416 Range Not Satisfiable",
                        {{"content-range", "bytes */1000"}, {"content-length", "21"}},
                        "Range Not Satisfiable"),
                 answer("416 Range Not Satisfiable",
                        {{"content-range", "bytes */1000"}, {"content-length", "21"}},
                        "Range Not Satisfiable")},
                "Range: bytes=2000-\r\n"),
            row("/missing.txt", {not_found, not_found}),
            row("/out.lnk", {status_only("403", "Forbidden"), status_only("403", "Forbidden")}),
            // the listing page and the three built-in files
            row("/docs/", in_memory(docs, html)),
            row("/7b3e91c05d.css", in_memory(css, "text/css; charset=utf-8")),
            row("/7b3e91c05d.png", in_memory(png, "image/png")),
            row("/7b3e91c05d.html", in_memory(manual, html)),
        });
}

TEST_F(WebsiteKeys, HeadIsAnsweredAsGetWithoutTheBody) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/a.txt", ""},
        {"/k.txt", "Range: bytes=10-19\r\n"},
        {"/k.txt", "Range: bytes=2000-\r\n"},
        {"/docs/", ""},
        {"/site", ""},
        {"/missing.txt", ""},
        {"/out.lnk", ""},
        {"/7b3e91c05d.css", ""},
    };
    // The expected HEAD answers are not written out but taken from a GET to the same server, with
    // the body cleared. Each field must then agree, including the content-length of the body that
    // is left out.
    std::vector<Row> rows;
    for (const auto& [target, headers] : requests) {
        Client client(port("answerHead"));
        auto get = exchange(client, "GET", target, headers);
        ASSERT_TRUE(get);
        get->body.clear();
        // Without the key, HEAD itself is refused, so the off column is the same 404 whatever the
        // target, even for files that exist.
        rows.push_back({"HEAD", target, headers, not_found_head, wire(*get)});
    }
    // One row is checked against a literal. Otherwise the table would show only that HEAD and GET
    // agree, not that what they agree on is right.
    EXPECT_EQ(rows[0].on,
              answer("200 OK", {{"accept-ranges", "bytes"}, {"content-length", "5"}}, ""));
    run_table("defaults", "answerHead", rows);

    // The same log lines as GET; without the key HEAD is not logged.
    for (const char* target : {"/a.txt", "/docs/", "/missing.txt", "/out.lnk"}) {
        SCOPED_TRACE(target);
        const std::string get = output_of("answerHead", "GET", target, 2);
        EXPECT_EQ(lines_of(get).size(), 2u) << get;
        EXPECT_EQ(output_of("answerHead", "HEAD", target, 2), get);
        // Zero lines are expected here, so the result must be empty: the refused HEAD leaves no
        // trace in the output, while the server with the key writes two lines.
        EXPECT_EQ(output_of("defaults", "HEAD", target, 0), "");
    }
    // Other methods stay refused.
    Client client(port("answerHead"));
    // POST gets the 404 with its body, unlike HEAD, so the key widens the accepted methods by HEAD
    // and leaves this one as it was.
    auto post = exchange(client, "POST", "/a.txt");
    ASSERT_TRUE(post);
    EXPECT_EQ(wire(*post), not_found);
}

TEST_F(WebsiteKeys, ValidatorsAndConditionalAnswers) {
    const std::string tag = etag_of("/c.txt");
    // A file's tag is four groups of hex digits joined by dashes, in quotes, such as
    // "1a-2b-3c-4d". The assertion is fatal because the rows below are built from the tag. Asking
    // again must give the same value while the file is unchanged.
    ASSERT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]+(-[0-9a-f]+){3}")"))) << tag;
    EXPECT_EQ(etag_of("/c.txt"), tag);
    EXPECT_NE(etag_of("/k.txt"), tag);

    const std::string body = "conditional";
    const std::string k = offset_pattern(1000);
    const std::string plain = whole(body);
    const Fields validators = {{"last-modified", fixed_date}, {"etag", tag}};
    const std::string full = whole(body, validators);
    // A 304 repeats both validators but has neither content-length nor accept-ranges.
    const std::string not_modified = answer("304 Not Modified", validators, "");
    const std::string part = part_of_c(validators);
    const std::string plain_part = part_of_c();
    // The target stands last here, unlike in Row, so that it can default to /c.txt. The strings
    // share one type, so a wrong order of arguments would still compile.
    auto row = [](std::string headers, std::string off, std::string on,
                  std::string target = "/c.txt") {
        return Row{"GET", std::move(target), std::move(headers), std::move(off), std::move(on)};
    };
    // One second to each side of fixed_date. The file was really changed at 05.678901234, so the
    // row with fixed_date itself shows that the comparison uses whole seconds: with the fraction,
    // the file would count as newer than 05 and be sent again.
    const std::string earlier = "Tue, 02 Jan 2024 03:04:04 GMT";
    const std::string later = "Tue, 02 Jan 2024 03:04:06 GMT";
    // In the off column the conditional headers change nothing; only Range has an effect. If-Range
    // with a date needs the exact time of the file: a later one, which would be good enough for
    // If-Modified-Since, leads to the whole file. If-Range without Range has no effect in either
    // column.
    run_table(
        "defaults", "conditionalRequests",
        {
            row("", plain, full),
            // If-None-Match, compared weakly
            row("If-None-Match: " + tag + "\r\n", plain, not_modified),
            row("If-None-Match: W/" + tag + "\r\n", plain, not_modified),
            row("If-None-Match: \"x\", " + tag + "\r\n", plain, not_modified),
            row("If-None-Match: \"x\"\r\nIf-None-Match: " + tag + "\r\n", plain, not_modified),
            row("If-None-Match: *\r\n", plain, not_modified),
            row("If-None-Match: \"x\"\r\n", plain, full),
            // If-Modified-Since, only without If-None-Match
            row("If-Modified-Since: " + std::string(fixed_date) + "\r\n", plain, not_modified),
            row("If-Modified-Since: " + later + "\r\n", plain, not_modified),
            row("If-Modified-Since: Tuesday, 02-Jan-24 03:04:05 GMT\r\n", plain, not_modified),
            row("If-Modified-Since: Tue Jan  2 03:04:05 2024\r\n", plain, not_modified),
            row("If-Modified-Since: " + earlier + "\r\n", plain, full),
            row("If-Modified-Since: not a date\r\n", plain, full),
            row("If-None-Match: \"x\"\r\nIf-Modified-Since: " + later + "\r\n", plain, full),
            row("If-None-Match: " + tag + "\r\nIf-Modified-Since: " + earlier + "\r\n", plain,
                not_modified),
            // If-Range: the part only while the validator is current and strong
            row("Range: bytes=0-3\r\n", plain_part, part),
            row("Range: bytes=0-3\r\nIf-Range: " + tag + "\r\n", plain_part, part),
            row("Range: bytes=0-3\r\nIf-Range: " + std::string(fixed_date) + "\r\n", plain_part,
                part),
            row("Range: bytes=0-3\r\nIf-Range: W/" + tag + "\r\n", plain_part, full),
            row("Range: bytes=0-3\r\nIf-Range: \"x\"\r\n", plain_part, full),
            row("Range: bytes=0-3\r\nIf-Range: " + later + "\r\n", plain_part, full),
            row("If-Range: \"x\"\r\n", plain, full),
            // listings and refusals carry no validators
            row("If-None-Match: *\r\n", status_only("404", "Not Found"),
                status_only("404", "Not Found"), "/missing.txt"),
            row("Range: bytes=2000-\r\n",
                answer("416 Range Not Satisfiable",
                       {{"content-range", "bytes */1000"}, {"content-length", "21"}},
                       "Range Not Satisfiable"),
                answer("416 Range Not Satisfiable",
                       {{"content-range", "bytes */1000"}, {"content-length", "21"}},
                       "Range Not Satisfiable"),
                "/k.txt"),
        });
    Client client(port("conditionalRequests"));
    // A star in If-None-Match matches any current representation, and for a file it leads to 304.
    // The listing must still come as 200, because it has no validator to compare with.
    auto listing = exchange(client, "GET", "/docs/", "If-None-Match: *\r\n");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status(), 200);
    EXPECT_FALSE(listing->header("etag"));
    EXPECT_FALSE(listing->header("last-modified"));
}

// A built-in file carries the tag of its bytes and no date: If-None-Match
// gets 304, the date fields and Range change nothing.
TEST_F(WebsiteKeys, BuiltInFilesCarryTheTagOfTheirBytes) {
    const std::string css = read_file(ORVANE_SOURCE_DIR "/resources/styles.css");
    const std::string tag = etag_of("/7b3e91c05d.css");
    // Here the tag is a single group of 16 hex digits, unlike the four groups of a file's tag. The
    // stylesheet and the picture must differ in it.
    ASSERT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]{16}")"))) << tag;
    EXPECT_NE(etag_of("/7b3e91c05d.png"), tag);
    const std::string length = std::to_string(css.size());
    const std::string plain = answer("200 OK", {{"content-length", length}}, css);
    const std::string tagged = answer("200 OK", {{"etag", tag}, {"content-length", length}}, css);
    auto row = [](std::string headers, std::string off, std::string on) {
        return Row{"GET", "/7b3e91c05d.css", std::move(headers), std::move(off), std::move(on)};
    };
    // The date in 2100 would turn a file with a modification time into a 304; a built-in file has
    // none, so the header is ignored and the whole body is sent. Range is ignored in the same way,
    // and no accept-ranges field is offered.
    run_table("defaults", "conditionalRequests",
              {
                  row("", plain, tagged),
                  row("If-None-Match: " + tag + "\r\n", plain,
                      answer("304 Not Modified", {{"etag", tag}}, "")),
                  row("If-None-Match: \"x\"\r\n", plain, tagged),
                  row("If-Match: \"x\"\r\n", plain, status_only("412", "Precondition Failed")),
                  row("If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", plain, tagged),
                  row("Range: bytes=0-3\r\n", plain, tagged),
              });
}

// A path that names nothing gets the fallback page as a file would be
// answered, with the request's usual log lines; everything else as before.
TEST_F(WebsiteKeys, FallbackPageForPathsThatNameNothing) {
    const std::string spa = "<p>spa</p>";
    // The page "<p>spa</p>" has 10 bytes, which is also the total in the content-range of the
    // partial row below.
    const std::string spa_head =
        answer("200 OK", {{"accept-ranges", "bytes"}, {"content-length", "10"}}, "");
    // The server to compare with has answerHead on, like the one with the fallback page, so the
    // page is the only difference between them. /out.lnk stays 403 because it names something, and
    // /%FF stays 404: it decodes to a byte that is not valid UTF-8. POST does not get the page
    // either.
    run_table("answerHead", "fallbackPage",
              {
                  Row{"GET", "/missing.txt", "", not_found, whole(spa)},
                  Row{"GET", "/spa/deep/link", "", not_found, whole(spa)},
                  Row{"HEAD", "/spa/deep/link", "", not_found_head, spa_head},
                  Row{"GET", "/missing", "Range: bytes=0-2\r\n", not_found,
                      answer("206 Partial Content",
                             {{"accept-ranges", "bytes"},
                              {"content-range", "bytes 0-2/10"},
                              {"content-length", "3"}},
                             "<p>")},
                  Row{"GET", "/a.txt", "", whole("alpha"), whole("alpha")},
                  Row{"GET", "/out.lnk", "", status_only("403", "Forbidden"),
                      status_only("403", "Forbidden")},
                  Row{"POST", "/missing", "", not_found, not_found},
                  Row{"GET", "/%FF", "", not_found, not_found},
              });
    EXPECT_EQ(output_of("fallbackPage", "GET", "/spa/deep/link", 2),
              output_of("answerHead", "GET", "/spa/deep/link", 2));
}

// Every 404 carries the 404 page, whatever led to it; other answers stay.
TEST_F(WebsiteKeys, NotFoundPageIsTheBodyOfEvery404) {
    // The 13 bytes of "<h1>gone</h1>" are sent with status 404, not 200, and without
    // accept-ranges: the page replaces only the body of the refusal. The row with Range and
    // If-None-Match shows that neither makes a 206 or 304 of it.
    const std::string page = answer("404 Not Found", {{"content-length", "13"}}, "<h1>gone</h1>");
    run_table(
        "answerHead", "notFoundPage",
        {
            Row{"GET", "/missing.txt", "", not_found, page},
            Row{"HEAD", "/missing.txt", "", not_found_head,
                answer("404 Not Found", {{"content-length", "13"}}, "")},
            Row{"GET", "/missing.txt", "Range: bytes=0-2\r\nIf-None-Match: *\r\n", not_found, page},
            Row{"POST", "/a.txt", "", not_found, page},
            Row{"GET", "/%FF", "", not_found, page},
            Row{"GET", "/out.lnk", "", status_only("403", "Forbidden"),
                status_only("403", "Forbidden")},
            Row{"GET", "/a.txt", "", whole("alpha"), whole("alpha")},
        });
    EXPECT_EQ(output_of("notFoundPage", "GET", "/missing.txt", 2),
              output_of("answerHead", "GET", "/missing.txt", 2));
}

// Header rules add their fields to the answers that deliver or confirm a
// representation (files, parts, 304s, listings, built-ins), by the path as
// requested; refusals, redirects and errors stay as they were.
TEST_F(WebsiteKeys, HeaderRulesAddFieldsToMatchingAnswers) {
    const std::string tag = etag_of("/c.txt");
    const Fields validators = {{"last-modified", fixed_date}, {"etag", tag}};
    const Fields txt_fields = {{"x-content-type-options", "nosniff"},
                               {"cache-control", "no-cache"},
                               {"access-control-allow-origin", "*"}};
    // Takes the first list by value and extends that copy, so validators can be used again in the
    // next row.
    auto with = [](Fields fields, const Fields& more) {
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    const std::string docs = listing_of("/docs/");
    const std::string css = read_file(ORVANE_SOURCE_DIR "/resources/styles.css");
    const std::string css_tag = etag_of("/7b3e91c05d.css");
    // A page or built-in: the rules' fields, then its length.
    auto memory_answer = [](const std::string& body, Fields fields = {}) {
        fields.emplace_back("content-length", std::to_string(body.size()));
        return answer("200 OK", fields, body);
    };
    auto row = [](std::string target, std::string headers, std::string off, std::string on) {
        return Row{"GET", std::move(target), std::move(headers), std::move(off), std::move(on)};
    };
    // c.txt has 11 bytes, so a range starting at 20 lies beyond its end. The answer is the same in
    // both columns because a refusal gets no fields from the rules.
    const std::string unsatisfiable = answer(
        "416 Range Not Satisfiable", {{"content-range", "bytes */11"}, {"content-length", "21"}},
        "Range Not Satisfiable");
    run_table(
        "conditionalRequests", "headerRules",
        {
            row("/c.txt", "", whole("conditional", validators),
                whole("conditional", with(validators, txt_fields))),
            row("/c.txt", "If-None-Match: " + tag + "\r\n",
                answer("304 Not Modified", validators, ""),
                answer("304 Not Modified", with(validators, txt_fields), "")),
            row("/c.txt", "Range: bytes=0-3\r\n", part_of_c(validators),
                part_of_c(with(validators, txt_fields))),
            row("/docs/", "", memory_answer(docs),
                memory_answer(docs, {{"x-content-type-options", "nosniff"},
                                     {"cache-control", "max-age=60"}})),
            // The later rule's field replaces the earlier rule's of the same name.
            row("/7b3e91c05d.css", "", memory_answer(css, {{"etag", css_tag}}),
                memory_answer(css, with({{"etag", css_tag}}, txt_fields))),
            row("/c.txt", "Range: bytes=20-\r\n", unsatisfiable, unsatisfiable),
            row("/c.txt", "If-Match: \"x\"\r\n", status_only("412", "Precondition Failed"),
                status_only("412", "Precondition Failed")),
            row("/missing.txt", "", not_found, not_found),
            row("/out.lnk", "", status_only("403", "Forbidden"), status_only("403", "Forbidden")),
        });
}

// If-Match and If-Unmodified-Since fail with 412 before Range is looked at:
// a part of a file that changed since the client's copy is never sent.
TEST_F(WebsiteKeys, FailedPreconditionsAreAnswered412BeforeRange) {
    const std::string tag = etag_of("/c.txt");
    // An empty tag would turn the If-Match headers below into ones that name nothing, and the rows
    // would then test something else.
    ASSERT_FALSE(tag.empty());
    const std::string body = "conditional";
    const Fields validators = {{"last-modified", fixed_date}, {"etag", tag}};
    const std::string range = "Range: bytes=0-3\r\n";
    const std::string plain_part = part_of_c();
    const std::string part = part_of_c(validators);
    const std::string failed = status_only("412", "Precondition Failed");
    // c.txt was last changed at fixed_date, a second after this one.
    const std::string earlier = "Tue, 02 Jan 2024 03:04:04 GMT";
    auto row = [](std::string headers, std::string off, std::string on) {
        return Row{"GET", "/c.txt", std::move(headers), std::move(off), std::move(on)};
    };
    // If-Match uses the strong comparison, so the right tag with W/ in front fails, though
    // If-None-Match accepts it. A list passes when one of its tags matches. If-Unmodified-Since
    // with fixed_date passes although the file is a fraction of a second newer, as whole seconds
    // are compared. In the off column these headers are ignored and only Range counts.
    run_table("defaults", "conditionalRequests",
              {
                  row("If-Match: " + tag + "\r\n", whole(body), whole(body, validators)),
                  row("If-Match: \"x\", " + tag + "\r\n" + range, plain_part, part),
                  row("If-Match: *\r\n" + range, plain_part, part),
                  row("If-Match: \"x\"\r\n", whole(body), failed),
                  row("If-Match: \"x\"\r\n" + range, plain_part, failed),
                  row("If-Match: W/" + tag + "\r\n" + range, plain_part, failed),
                  row("If-Unmodified-Since: " + std::string(fixed_date) + "\r\n", whole(body),
                      whole(body, validators)),
                  row("If-Unmodified-Since: " + std::string(fixed_date) + "\r\n" + range,
                      plain_part, part),
                  row("If-Unmodified-Since: " + earlier + "\r\n" + range, plain_part, failed),
                  row("If-Unmodified-Since: " + earlier + "\r\nIf-Range: " + tag + "\r\n" + range,
                      plain_part, failed),
                  row("If-Unmodified-Since: " + earlier + "\r\n", whole(body), failed),
                  // ignored with If-Match, or when it is not a date
                  row("If-Match: " + tag + "\r\nIf-Unmodified-Since: " + earlier + "\r\n" + range,
                      plain_part, part),
                  row("If-Unmodified-Since: yesterday\r\n" + range, plain_part, part),
                  // a failed precondition comes before a 304
                  row("If-Match: \"x\"\r\nIf-None-Match: " + tag + "\r\n", whole(body), failed),
              });
}

TEST_F(WebsiteKeys, ChangedFileIsSentWholeToAResumeAndToARevisit) {
    // The smallest step of a modification time: Windows counts in 100 ns.
    const long tick = on_platform(1L, 100L);
    tree_->write("www/grow.txt", "first version");
    // Stamped after the write, since writing sets the time to now. The second version gets the
    // same second and the same length, so Last-Modified and size cannot tell the two apart; only
    // the part below a second can.
    set_modified(tree_->path("www/grow.txt"), fixed_seconds, tick);
    const std::string old_tag = etag_of("/grow.txt");
    // Same length, a tick later: still another file.
    tree_->write("www/grow.txt", "first VERSION");
    set_modified(tree_->path("www/grow.txt"), fixed_seconds, 2 * tick);
    const std::string same_length_tag = etag_of("/grow.txt");
    EXPECT_NE(same_length_tag, old_tag);
    tree_->write("www/grow.txt", "second version, longer");
    // This version keeps the time of its writing, and its length differs from the other two as
    // well.
    const std::string new_tag = etag_of("/grow.txt");
    EXPECT_NE(new_tag, same_length_tag);

    Client client(port("conditionalRequests"));
    // A client that resumes an older copy must not append bytes from the new one. The old tag in
    // If-Range no longer matches, so the range is dropped and the full 22 bytes come with 200 and
    // the new tag.
    auto resumed =
        exchange(client, "GET", "/grow.txt", "Range: bytes=14-\r\nIf-Range: " + old_tag + "\r\n");
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->status(), 200);
    EXPECT_EQ(resumed->body, "second version, longer");
    EXPECT_EQ(resumed->header("etag"), new_tag);
    // With the current tag the range holds: byte 14 is the comma after "second version", so the
    // rest is ", longer".
    auto current =
        exchange(client, "GET", "/grow.txt", "Range: bytes=14-\r\nIf-Range: " + new_tag + "\r\n");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status(), 206);
    EXPECT_EQ(current->body, ", longer");
    auto revisit = exchange(client, "GET", "/grow.txt", "If-None-Match: " + old_tag + "\r\n");
    ASSERT_TRUE(revisit);
    EXPECT_EQ(revisit->status(), 200);
    EXPECT_EQ(revisit->body, "second version, longer");

    // A modification time in the future is given as the time of the answer.
    tree_->write("www/future.txt", "future");
    // One day ahead of the clock. The answer must not claim a change later than its own date
    // field.
    set_modified(tree_->path("www/future.txt"), platform::wall_clock_seconds() + 86400, 0);
    auto future = exchange(client, "GET", "/future.txt");
    ASSERT_TRUE(future);
    auto modified = parse_http_date(future->header("last-modified").value_or(""), 0);
    auto date = parse_http_date(future->header("date").value_or(""), 0);
    ASSERT_TRUE(modified && date);
    EXPECT_LE(*modified, *date);
    // The two fields may be filled from separate readings of the clock, so a step of one second
    // between them is allowed.
    EXPECT_LE(*date - *modified, 1);
}

TEST_F(WebsiteKeys, FoldersWithoutTrailingSlashAreRedirected) {
    const std::string docs = listing_of("/docs/");
    const std::string root = listing_of("/");
    // The location is relative: the last segment of the path plus a slash. A client that asked for
    // /docs resolves "docs/" to /docs/. The content-length 17 is that of "Moved Permanently".
    auto moved = [](const std::string& location) {
        return answer("301 Moved Permanently", {{"location", location}, {"content-length", "17"}},
                      "Moved Permanently");
    };
    auto listing = [](const std::string& page) {
        return answer("200 OK", {{"content-length", std::to_string(page.size())}}, page);
    };
    // Used for folders whose page is not at hand: it fetches the listing for the same target when
    // the row is built, and listing_of also checks that the answer is 200.
    auto folder = [&](const std::string& target, const std::string& location) {
        return Row{"GET", target, "", listing(listing_of(target)), moved(location)};
    };
    // Path and query are given back as they were sent: %41 is not decoded to A, and an encoded
    // slash stays %2F within its segment. The target starting with // must lead to a location
    // without the slashes, since one that began with // would be read as a host name. A target in
    // absolute form gives the same relative result.
    std::vector<Row> rows = {
        Row{"GET", "/docs", "", listing(docs), moved("docs/")},
        Row{"GET", "/docs?sort=name&x=%41", "", listing(docs), moved("docs/?sort=name&x=%41")},
        Row{"GET", "/../docs", "", listing(docs), moved("docs/")},
        folder("//docs%2F..%2Fdocs", "docs%2F..%2Fdocs/"),
        Row{"GET", "http://localhost/docs?q", "", listing(docs), moved("docs/?q")},
        folder("/a%20b", "a%20b/"),
        folder("/50%25", "50%25/"),
        folder("/%C3%A9", "%C3%A9/"),
    };
    if (!server_is_windows()) {  // names that cannot exist on Windows
        // In this name # and ? have to stay encoded in the location; written plainly, they would
        // start a fragment or a query and the client would ask for another folder.
        rows.push_back(folder("/q%23%3Fx", "q%23%3Fx/"));
        rows.push_back(folder("/%3Cx%3E", "%3Cx%3E/"));
    }
    rows.insert(rows.end(),
                {
                    Row{"GET", "/site", "", whole("<p>site</p>"), moved("site/")},
                    // answered as they are: folders with the slash, files, refusals
                    Row{"GET", "/docs/", "", listing(docs), listing(docs)},
                    Row{"GET", "/docs/?x", "", listing(docs), listing(docs)},
                    Row{"GET", "/", "", listing(root), listing(root)},
                    Row{"GET", "/site/", "", whole("<p>site</p>"), whole("<p>site</p>")},
                    Row{"GET", "/a.txt", "", whole("alpha"), whole("alpha")},
                    Row{"GET", "/docs/readme.txt", "", whole("readme"), whole("readme")},
                    Row{"GET", "/nothing", "", not_found, not_found},
                });
    run_table("defaults", "redirectFolders", rows);
    // Only a folder that would be answered is redirected: with listings off,
    // one with an index file.
    run_table("indexWithoutListing", "redirect without listing",
              {
                  Row{"GET", "/site", "", whole("<p>site</p>"), moved("site/")},
                  Row{"GET", "/docs", "", not_found, not_found},
                  Row{"GET", "/", "", not_found, not_found},
              });
    // The redirect logs what any request for the folder logs.
    EXPECT_EQ(output_of("redirectFolders", "GET", "/docs", 2),
              output_of("defaults", "GET", "/docs", 2));
}

TEST_F(WebsiteKeys, IndexFilesWithoutListings) {
    // The configured index names are tried as index.html and index.htm; idx_htm has only the
    // second, so it shows that the search goes past a missing first one. Its content "htm only"
    // has 8 bytes, of which the range takes three. /docs and the root have no index file and stay
    // 404.
    run_table("listing off", "indexWithoutListing",
              {
                  Row{"GET", "/site", "", not_found, whole("<p>site</p>")},
                  Row{"GET", "/site/", "", not_found, whole("<p>site</p>")},
                  Row{"GET", "/idx_htm", "", not_found, whole("htm only")},
                  Row{"GET", "/idx_htm/", "Range: bytes=0-2\r\n", not_found,
                      answer("206 Partial Content",
                             {{"accept-ranges", "bytes"},
                              {"content-range", "bytes 0-2/8"},
                              {"content-length", "3"}},
                             "htm")},
                  Row{"GET", "/docs", "", not_found, not_found},
                  Row{"GET", "/", "", not_found, not_found},
                  Row{"GET", "/a.txt", "", whole("alpha"), whole("alpha")},
              });
}

TEST_F(WebsiteKeys, NaturalListingOrder) {
    auto link_texts = [](const std::string& page) {
        std::vector<std::string> texts;
        // Each search starts one character after the previous hit, so it finds the next link and
        // ends at npos. The text of a link lies between the end of its opening tag and the closing
        // one.
        for (std::size_t at = page.find("<a href="); at != std::string::npos;
             at = page.find("<a href=", at + 1)) {
            const std::size_t start = page.find("\">", at) + 2;
            texts.push_back(page.substr(start, page.find("</a>", start) - start));
        }
        return texts;
    };
    // Without the key: folders first, each group in the order the system
    // enumerates (the parent row and the manual link around them).
    std::vector<std::string> folders, files;
    auto folder = platform::open_object(platform::invalid_handle, tree_->path("www/nat"));
    ASSERT_TRUE(folder);
    // The folder is read through the platform layer, in the order the system reports, which is not
    // sorted. Folder names get a trailing slash because that is how the listing shows them.
    platform::enumerate_directory(folder.value.get(), [&](const platform::DirectoryEntry& entry) {
        (entry.is_directory ? folders : files)
            .push_back(std::string(entry.name) + (entry.is_directory ? "/" : ""));
    });
    if (server_is_windows()) {
        // Windows (NTFS, and Wine after it) enumerates in the order of the
        // upper-cased names, whatever the Linux folder holds.
        auto upper_order = [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                    // The cast matters because toupper is undefined for negative values, which a
                    // plain char can have for bytes outside ASCII.
                    return std::toupper(static_cast<unsigned char>(x)) <
                           std::toupper(static_cast<unsigned char>(y));
                });
        };
        std::sort(folders.begin(), folders.end(), upper_order);
        std::sort(files.begin(), files.end(), upper_order);
    }
    std::vector<std::string> enumerated = {"[parent folder]"};
    enumerated.insert(enumerated.end(), folders.begin(), folders.end());
    enumerated.insert(enumerated.end(), files.begin(), files.end());
    enumerated.push_back("User manual");
    const std::vector<std::string> natural = {
        "[parent folder]", "V9/",       "v10/",       "A",          "b",
        "File1.txt",       "file2.txt", "file10.txt", "User manual"};
    // Guards against a pass that proves nothing: if both orders were equal, an ignored key would
    // go unnoticed. On Windows they differ, since FILE10.TXT sorts before FILE2.TXT and V10 before
    // V9.
    ASSERT_NE(enumerated, natural)
        << "the system enumerates in natural order; the test shows nothing";

    for (const char* target : {"/nat", "/nat/"}) {
        SCOPED_TRACE(target);
        Client off(port("defaults"));
        auto plain = exchange(off, "GET", target);
        ASSERT_TRUE(plain);
        EXPECT_EQ(link_texts(plain->body), enumerated);
        Client on(port("naturalListingOrder"));
        auto sorted = exchange(on, "GET", target);
        ASSERT_TRUE(sorted);
        EXPECT_EQ(link_texts(sorted->body), natural);
        // Only the order of the rows differs.
        EXPECT_EQ(sorted->body.size(), plain->body.size());
        // Together with the equal sizes this compares everything before the empty line, so the key
        // may not add or change a header field.
        EXPECT_EQ(wire(*sorted).substr(0, wire(*sorted).find("\r\n\r\n")),
                  wire(*plain).substr(0, wire(*plain).find("\r\n\r\n")));
    }
}

// With relative listing links, a page asked for with its slash links its
// entries by name and its parent as "../": the default page with exactly
// those links changed. Without the slash the page is the default one.
TEST_F(WebsiteKeys, ListingLinksRelativeToThePageWhenAsked) {
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        // The search continues after the inserted text, so a replacement that contained the
        // searched text would not be replaced again.
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    // Each folder's page, and the start of its entries' links in the
    // default page (the folder's path, percent-encoded as links are).
    std::vector<std::pair<std::string, std::string>> folders = {{"/docs/", "/docs/"},
                                                                {"/a%20b/", "/a b/"},
                                                                {"/50%25/", "/50%25/"},
                                                                {"/%C3%A9/", "/\xC3\xA9/"}};
    // The first string is the target to request, the second the start of the links as the page
    // writes them. A space and the UTF-8 letter stay plain there, while the percent sign, # and ?
    // are encoded. The folder is left out on Windows because build_tree does not create it.
    if (!server_is_windows()) folders.push_back({"/q%23%3Fx/", "/q%23%3Fx/"});
    Client on(port("relativeListingLinks"));
    for (const auto& [target, links] : folders) {
        SCOPED_TRACE(target);
        const std::string plain = listing_of(target);
        auto relative = exchange(on, "GET", target);
        ASSERT_TRUE(relative);
        // If the default page did not contain this prefix, the replacement below would do nothing,
        // and a server that ignored the key would still pass.
        ASSERT_NE(plain.find("<a href=\"" + links), std::string::npos) << plain;
        // The built-in files are reached through "../" from a first-level folder.
        const std::string expected =
            replaced(replaced(replaced(plain, "<a href=\"" + links, "<a href=\""),
                              "<a href=\"/\">[parent folder]", "<a href=\"../\">[parent folder]"),
                     "href=\"/7b3e91c05d.", "href=\"../7b3e91c05d.");
        EXPECT_EQ(relative->body, expected);
    }
    auto relative_root = exchange(on, "GET", "/");
    ASSERT_TRUE(relative_root);
    // In the root the prefix to remove is a single slash, which other links on the page can begin
    // with too. Including the table cell in the pattern limits the change to links that open a
    // cell. The built-in files get "./" here, as there is no parent to go through.
    EXPECT_EQ(relative_root->body,
              replaced(replaced(listing_of("/"), "<td><a href=\"/", "<td><a href=\""),
                       "href=\"/7b3e91c05d.", "href=\"./7b3e91c05d."));
    // A client resolves a relative link against the folder part of the address, so from /docs the
    // link "readme.txt" would lead to /readme.txt. Pages asked for without the slash therefore
    // keep the full paths.
    for (const char* target : {"/docs", "/a%20b"}) {  // no slash: the default page
        SCOPED_TRACE(target);
        auto absolute = exchange(on, "GET", target);
        ASSERT_TRUE(absolute);
        EXPECT_EQ(absolute->body, listing_of(target));
    }
}

// Runs a program found on the PATH with its output in a file; its exit
// status (-1 when it did not end in time) and output.
ExitResult run_client(const std::vector<std::string>& args, const TempTree& tree) {
    // The same file is used for each run and truncated at the start, so the output is read into
    // the result before the function returns.
    const std::string output = tree.path("client-output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order they were added: output is first opened on 1 and then copied to
    // 2, so both streams end up in the file. The other way round, error messages would go to the
    // test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    // argv needs writable char pointers, which the const strings in args cannot give. The pointers
    // refer to the strings in copies, so that vector must stay alive and unchanged until the
    // process is started. The null pointer added next ends the list.
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ExitResult result;
    // posix_spawnp returns the error number itself instead of setting errno. When the program
    // cannot be started there is no process to wait for, and the message takes the place of the
    // output so that a failing check prints it.
    if (rc != 0) {
        result.out = "cannot start " + args[0] + " (run scripts/setup.sh --tests)";
        return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With WNOHANG, waitpid returns 0 as long as the process runs, which allows a limit of 20
    // seconds. Past it the process is killed and then waited for without that flag, so it is
    // collected and does not stay behind as a zombie.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process ended by a signal, including the kill above, has no exit code and is reported as
    // -1. The output is read only now, when the process has finished writing.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(output);
    return result;
}

TEST_F(WebsiteKeys, CurlAndWgetCheckFilesWithHead) {
    const std::string on = "http://127.0.0.1:" + std::to_string(port("answerHead"));
    const std::string off = "http://127.0.0.1:" + std::to_string(port("defaults"));

    // With -I curl sends HEAD and prints the head it receives, so the text can be checked from the
    // status line on. The length must be the 1000 bytes of k.txt although no body follows.
    ExitResult head = run_client({"curl", "-sS", "-I", on + "/k.txt"}, *tree_);
    EXPECT_EQ(head.status, 0) << head.out;
    EXPECT_TRUE(head.out.starts_with("HTTP/1.1 200 OK\r\n")) << head.out;
    EXPECT_NE(head.out.find("content-length: 1000\r\n"), std::string::npos) << head.out;
    head = run_client({"curl", "-sS", "-I", off + "/k.txt"}, *tree_);
    // Only the status line is checked: curl exits with 0 for a 404 too, unless told to fail on it.
    EXPECT_TRUE(head.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << head.out;

    // wget --spider asks with HEAD and reports whether the file exists
    // (exit status 8: the server answered with an error).
    ExitResult spider = run_client({"wget", "--spider", "-nv", on + "/k.txt"}, *tree_);
    EXPECT_EQ(spider.status, 0) << spider.out;
    spider = run_client({"wget", "--spider", "-nv", on + "/docs/"}, *tree_);
    EXPECT_EQ(spider.status, 0) << spider.out;
    spider = run_client({"wget", "--spider", "-nv", on + "/missing.txt"}, *tree_);
    EXPECT_EQ(spider.status, 8) << spider.out;
    // The file exists, but without the key HEAD is refused, so wget reports it as missing. The row
    // above gets the same exit status for a file that really is missing.
    spider = run_client({"wget", "--spider", "-nv", off + "/k.txt"}, *tree_);
    EXPECT_EQ(spider.status, 8) << spider.out;
}

}  // namespace
}  // namespace orvane::test

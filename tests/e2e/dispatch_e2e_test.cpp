// End-to-end: request dispatch of the real binary: methods, percent-decoding
// and trimming, containment in the base folder, files and ranges, index files,
// debug test paths and built-in resources, over fresh and kept-alive connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

// Matches the opening bracket, the UTC time with an optional fraction and the space after it, and
// stops before the level. "[2025-01-02T03:04:05.678Z INFO ] x" thus becomes "[<ts> INFO ] x".
const std::regex timestamp_pattern(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");

// Log lines with their timestamps replaced by "<ts>", so whole outputs compare exactly.
std::string strip_timestamps(const std::string& text) {
    // Every match is replaced, so a block of several lines is handled in one call. Debug echo
    // lines carry no timestamp and pass through unchanged.
    return std::regex_replace(text, timestamp_pattern, "[<ts> ");
}

// The folders and files both servers publish: www is the base folder, www2 a
// sibling outside it whose name starts like the base folder's.
void build_tree(const TempTree& tree) {
    // The bodies tell files with similar names apart, so a wrong decoding shows up as the wrong
    // text. A request for /50%2541.txt must decode once to 50%41.txt and answer "literal percent";
    // a second decoding would reach 50A.txt and answer "decoded percent".
    tree.write("www/a.txt", "alpha");
    tree.write("www/a&b.txt", "ampersand");
    tree.write("www/50%41.txt", "literal percent");
    tree.write("www/50A.txt", "decoded percent");
    tree.write("www/a#b.txt", "hash");
    tree.write("www/a b.txt", "space");
    tree.write("www/a+b.txt", "plus");
    tree.write("www/%zz.txt", "bad escape");
    tree.write("www/\xC3\xBCn\xC3\xAF.txt", "utf-8 name");
    // On Windows a backslash separates names: a\b.txt is a/b.txt there.
    if (!server_is_windows()) tree.write("www/a\\b.txt", "backslash");
    // The folder a stands beside the file a.txt, which gives the dispatch tests an existing folder
    // to step into and out of, as in /a/../a.txt.
    tree.write("www/a/b.txt", "a slash b");
    tree.write("www/docs/readme.txt", "readme");
    tree.write("www/docs/.inner", "inner dot file");
    tree.write("www/.dotfile", "a name with a leading dot");
    tree.write("www/dotfile", "the same name without its dot");
    tree.write("www/docs/sub/deep.txt", "deep");
    tree.write("www/idx_htm/index.htm", "htm only");
    tree.write("www/idx_both/index.html", "html first");
    tree.write("www/idx_both/index.htm", "htm second");
    // A folder that bears an index file's name must be passed over. idx_dir has index.htm to fall
    // back on, while idx_dir_only has nothing else and so ends in a listing.
    tree.folder("www/idx_dir/index.html");
    tree.write("www/idx_dir/index.htm", "htm after folder");
    tree.folder("www/idx_dir_only/index.html");
    // Link targets are relative to the folder that holds the link: from www/idx_out, two steps up
    // reach the tree's root and then www2. The _only variant has no second index file, so its
    // request falls through to the listing.
    tree.link("www/idx_out/index.html", "../../www2/secret.txt");
    tree.write("www/idx_out/index.htm", "htm after outside link");
    tree.link("www/idx_out_only/index.html", "../../www2/secret.txt");
    tree.link("www/idx_in/index.html", "../a.txt");
    tree.write("www2/secret.txt", "TOP SECRET");
    tree.link("www/in.lnk", "a.txt");
    // Because "www2" begins with "www", a containment check that compared path text without regard
    // to the separator would take these targets for inside ones.
    tree.link("www/out.lnk", "../www2/secret.txt");
    tree.link("www/outdir.lnk", "../www2");
    tree.link("www/dangling.lnk", "nowhere.txt");
    tree.write("www/empty.bin", "");
    tree.write("www/ten.bin", offset_pattern(10000));
    tree.write("www/k.bin", offset_pattern(1000));
    // These two files share their names with a debug test path and a built-in resource. Their own
    // bodies show whether a request was answered from the base folder or by the special handling.
    tree.write("www/dummy.html", "dummy in base folder");
    tree.write("www/7b3e91c05d.png", "png in base folder");
    tree.write("dummy.htm", offset_pattern(1000));  // the working folder's test file
    // FIFOs are neither files nor folders; opening one would block. Windows
    // has none (Wine would show one as a file).
    if (server_is_windows()) return;
    // mkfifo creates no parent folders, so idx_fifo has to exist before the loop runs.
    tree.folder("www/idx_fifo");
    for (std::string_view fifo : {"www/pipe", "www/idx_fifo/index.html"}) {
        if (::mkfifo(tree.path(fifo).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    }
    tree.write("www/idx_fifo/index.htm", "htm after fifo");
}

// settings is a run of JSON members without the outer braces. It follows a comma, so it must hold
// at least one member for the result to be valid JSON.
std::string server_config(unsigned short port, std::string_view settings) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
           std::to_string(port) + R"("}], )" + std::string(settings) + "}";
}

// Contains serves for listings, where a row names one telling piece of the page instead of all of
// it.
enum class Match { Exact, Contains };

// One request and its expected answer. match comes last and has a default, so rows that compare
// whole bodies leave it out. run_table checks all of it through check, whereas output_of looks at
// the status only and ignores body and match.
struct Case {
    std::string method;
    std::string target;
    std::string headers;  // extra request header lines, each ending in CRLF
    int status;
    std::string body;
    Match match = Match::Exact;
};

// The target goes out as written, without any encoding, so a row controls the exact bytes the
// server sees. The final CRLF is the blank line that ends the head, which is why each extra header
// must bring its own CRLF. No Connection field is sent, so HTTP/1.1 keeps the connection open by
// default.
std::string request_of(const Case& c) {
    return c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers + "\r\n";
}

void check(const Case& c, const std::optional<HttpResponse>& response) {
    // A fatal assertion leaves this function only, not its caller. run_table therefore goes on to
    // the next case and has to look at the response itself.
    ASSERT_TRUE(response) << "no response";
    EXPECT_EQ(response->status(), c.status) << response->status_line;
    if (c.method == "HEAD") {
        // A HEAD answer has no body to compare, so the expected body stands for its length: "Not
        // Found" requires a content-length of 9.
        EXPECT_EQ(response->header("content-length"), std::to_string(c.body.size()));
        return;
    }
    switch (c.match) {
        case Match::Exact: EXPECT_EQ(response->body, c.body); break;
        case Match::Contains:
            EXPECT_NE(response->body.find(c.body), std::string::npos) << response->body;
            break;
    }
}

// Runs every case on a connection of its own, then all of them one after the
// other on a single kept-alive connection. The FIFOs' cases are left out for
// a Windows program, whose tree has none.
void run_table(unsigned short port, std::vector<Case> cases) {
    // cases is taken by value, so rows can be dropped here without touching the caller's table.
    if (server_is_windows()) {
        std::erase_if(cases,
                      [](const Case& c) { return c.target == "/pipe" || c.target == "/idx_fifo"; });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("fresh connection: " + c.method + " " + c.target);
        Client client(port);
        client.send(request_of(c));
        check(c, client.read_response(c.method == "HEAD"));
    }
    // On a shared connection the answers follow each other in one byte stream, so a body longer or
    // shorter than its content-length would upset the next case even if its own looked right. The
    // pointer lets the loop replace the connection.
    auto client = std::make_unique<Client>(port);
    for (const Case& c : cases) {
        SCOPED_TRACE("kept-alive connection: " + c.method + " " + c.target);
        client->send(request_of(c));
        // A HEAD answer announces a length but sends no body, so the reader has to know the
        // method, or it would take the next answer's bytes for this one's body.
        auto response = client->read_response(c.method == "HEAD");
        check(c, response);
        // After a lost answer the stream is of no more use; a new connection keeps one failure
        // from spreading to the remaining cases.
        if (!response) client = std::make_unique<Client>(port);
    }
}

// What a request adds to the server's standard output, once it holds the
// number of lines expected (they can leave just after the response).
std::string output_of(const ServerProcess& server, const Case& c, std::size_t lines) {
    // The mark is taken before the request is sent, so what earlier requests printed lies in front
    // of it and only this request's lines are returned.
    std::size_t mark = server.settled_size();
    Client client(server.port());
    client.send(request_of(c));
    auto response = client.read_response(c.method == "HEAD");
    // The function returns a value, so gtest's fatal assertions cannot be used in it. The separate
    // check below guards the access to the response instead.
    EXPECT_TRUE(response) << c.target;
    if (response) {
        EXPECT_EQ(response->status(), c.status) << c.target;
    }
    return strip_timestamps(server.output_since(mark, lines));
}

// Compares the headers by position as well as by name and value, so a change of order fails. The
// date is left out of expected because its value varies; it must still be there, as the last
// header.
void expect_headers(const HttpResponse& response,
                    const std::vector<std::pair<std::string, std::string>>& expected) {
    // The extra one is the date. This check is fatal because the loop below indexes
    // response.headers up to expected.size() and would run past the end of a shorter list.
    ASSERT_EQ(response.headers.size(), expected.size() + 1) << response.status_line;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(response.headers[i], expected[i]);
    EXPECT_EQ(response.headers.back().first, "date");
}

// A server over build_tree's tree with Suite::settings, shared by the tests
// of a suite; every test ends with it still running and silent on standard
// error.
template <class Suite>
class SharedServer : public ::testing::Test {
protected:
    // Runs once before the first test of a suite. The tree is built before the server starts in
    // it, and the same port goes both into the configuration and to ServerProcess. Tests of one
    // suite share this tree and server, so a test that changes a file must put things back.
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        build_tree(*tree_);
        unsigned short port = free_port();
        server_ = new ServerProcess(tree_->root(), server_config(port, Suite::settings), port);
    }
    static void TearDownTestSuite() {
        // The server goes first, since it is still serving from the tree that is deleted next.
        delete server_;
        delete tree_;
    }
    void TearDown() override {
        // Checked after each test rather than once at the end, so a server that died is reported
        // at the test during which it happened.
        EXPECT_TRUE(server_->running());
        EXPECT_EQ(server_->err(), "");
    }
    static unsigned short port() { return server_->port(); }

    // Each instantiation of the template has its own pair of these, so Dispatch and DebugDispatch
    // run separate servers over separate trees.
    static inline TempTree* tree_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
};

// A server with listings and index files on, debug off, no signature.
class Dispatch : public SharedServer<Dispatch> {
public:
    // Public because the base class template reads it through its Suite parameter. The order of
    // the index names matters: idx_both holds both files and must answer with index.html.
    static constexpr std::string_view settings =
        R"("enableDirectoryListing": true, "directoryIndex": ["index.html", "index.htm"])";
};

TEST_F(Dispatch, RequestTargetsResolveOverFreshAndKeptAliveConnections) {
    // The listing is fetched once and then serves as the exact expected body for the other
    // spellings of the same folder, such as /docs//, /%2e%2e/docs and /docs?sort=name. Finding
    // readme.txt in it first makes sure that the reference is a real listing and not some other
    // page.
    auto docs = get(port(), "/docs");
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->status(), 200);
    ASSERT_NE(docs->body.find("readme.txt"), std::string::npos) << docs->body;
    const std::string& listing = docs->body;

    // Leading dots and slashes are trimmed after decoding, so /../www2/secret.txt becomes
    // www2/secret.txt inside the base folder and is merely missing: 404. In
    // /a/../../www2/secret.txt the dots come after a name and stay, the path leads outside, and
    // the answer is 403. An outside path that does not exist gives 404, as existence is settled
    // before containment. Trimming must not bite into a name: /.dotfile may not turn into dotfile.
    // Methods are matched exactly, so "get" is refused like POST, with 404 even for files that
    // exist.
    run_table(port(),
              {
                  // methods
                  {"HEAD", "/a.txt", "", 404, "Not Found"},
                  {"POST", "/a.txt", "", 404, "Not Found"},
                  {"get", "/a.txt", "", 404, "Not Found"},
                  {"OPTIONS", "/docs", "", 404, "Not Found"},
                  // decoding and trimming
                  {"GET", "/a.txt", "", 200, "alpha"},
                  {"GET", "/a.txt?x=1", "", 200, "alpha"},
                  {"GET", "http://localhost/a.txt?x=1", "", 200, "alpha"},
                  {"GET", "/.dotfile", "", 404, "Not Found"},  // never the file "dotfile"
                  {"GET", "/..dotfile", "", 404, "Not Found"},
                  {"GET", "/./../dotfile", "", 200, "the same name without its dot"},
                  {"GET", "/docs/.inner", "", 200, "inner dot file"},
                  {"GET", "/%2F%2Fa.txt", "", 200, "alpha"},
                  {"GET", "/%2Fetc/passwd", "", 404, "Not Found"},
                  {"GET", "/a+b.txt", "", 200, "plus"},
                  {"GET", "/a%20b.txt", "", 200, "space"},
                  {"GET", "/a&b.txt", "", 200, "ampersand"},
                  {"GET", "/a%26b.txt", "", 200, "ampersand"},
                  {"GET", "/a%23b.txt", "", 200, "hash"},
                  {"GET", "/50%2541.txt", "", 200, "literal percent"},
                  {"GET", "/50%41.txt", "", 200, "decoded percent"},
                  {"GET", "/%zz.txt", "", 200, "bad escape"},
                  {"GET", "/%C3%BCn%C3%AF.txt", "", 200, "utf-8 name"},
                  {"GET", "/a%5Cb.txt", "", 200, on_platform("backslash", "a slash b")},
                  {"GET", "/a/b.txt", "", 200, "a slash b"},
                  {"GET", "/a%2Fb.txt", "", 200, "a slash b"},
                  {"GET", "/a%2fb.txt", "", 200, "a slash b"},
                  {"GET", "//a.txt", "", 200, "alpha"},
                  {"GET", "/./a.txt", "", 200, "alpha"},
                  {"GET", "/a/../a.txt", "", 200, "alpha"},
                  {"GET", "/docs", "", 200, listing},
                  {"GET", "/docs/", "", 200, listing},
                  {"GET", "/docs//", "", 200, listing},
                  {"GET", "/../docs", "", 200, listing},
                  {"GET", "/%2e%2e/docs", "", 200, listing},
                  {"GET", "/.%2E/docs/", "", 200, listing},
                  {"GET", "/docs?sort=name", "", 200, listing},
                  {"GET", "/", "", 200, "docs", Match::Contains},
                  // containment
                  {"GET", "/in.lnk", "", 200, "alpha"},
                  {"GET", "/out.lnk", "", 403, "Forbidden"},
                  {"GET", "/outdir.lnk", "", 403, "Forbidden"},
                  {"GET", "/outdir.lnk/secret.txt", "", 403, "Forbidden"},
                  {"GET", "/outdir.lnk/nothing.txt", "", 404, "Not Found"},
                  {"GET", "/dangling.lnk", "", 404, "Not Found"},
                  {"GET", "/a/../../www2/secret.txt", "", 403, "Forbidden"},
                  {"GET", "/a/../../www2", "", 403, "Forbidden"},
                  {"GET", "/docs/..%2F..%2Fwww2/secret.txt", "", 403, "Forbidden"},
                  {"GET", "/a/../../www2/nothing.txt", "", 404, "Not Found"},
                  {"GET", "/../www2/secret.txt", "", 404, "Not Found"},
                  {"GET", "/..%2F..%2Fwww2/secret.txt", "", 404, "Not Found"},
                  {"GET", "/docs/sub/../../../www/a.txt", "", 200, "alpha"},
                  {"GET", "/missing.txt", "", 404, "Not Found"},
                  {"GET", "/pipe", "", 404, "Not Found"},
                  // Windows removes ".." from the text before the name is opened.
                  {"GET", "/nothing/../a.txt", "", on_platform(404, 200),
                   on_platform("Not Found", "alpha")},
                  // decoded paths that are not text, or would cut the system path short
                  {"GET", "/a.txt%00.html", "", 404, "Not Found"},
                  {"GET", "/%ff.txt", "", 404, "Not Found"},
                  {"GET", "/a%C3.txt", "", 404, "Not Found"},
                  // index files, in configured order, skipping folders and links leading out
                  {"GET", "/idx_htm", "", 200, "htm only"},
                  {"GET", "/idx_both/", "", 200, "html first"},
                  {"GET", "/idx_dir", "", 200, "htm after folder"},
                  {"GET", "/idx_dir_only", "", 200, "Directory listing of /idx_dir_only",
                   Match::Contains},
                  {"GET", "/idx_out", "", 200, "htm after outside link"},
                  {"GET", "/idx_out_only", "", 200, "Directory listing of /idx_out_only",
                   Match::Contains},
                  {"GET", "/idx_in", "", 200, "alpha"},
                  {"GET", "/idx_fifo", "", 200, "htm after fifo"},
                  // files
                  {"GET", "/empty.bin", "", 200, ""},
                  {"GET", "/ten.bin", "", 200, offset_pattern(10000)},
                  {"GET", "/idx_htm", "Range: bytes=1-2\r\n", 206, "tm"},
                  {"GET", "/in.lnk", "Range: bytes=-2\r\n", 206, "ha"},
              });
}

TEST_F(Dispatch, FileAnswersCarryTheirHeadersInOrder) {
    struct RangeCase {
        std::string target;
        std::string range;  // empty for none
        int status;
        std::vector<std::pair<std::string, std::string>> headers;  // without date
        std::string body;
    };
    // The same patterns that build_tree wrote to k.bin and ten.bin, so each expected range body
    // can be cut out with substr.
    const std::string k = offset_pattern(1000);
    const std::string ten = offset_pattern(10000);
    const RangeCase cases[] = {
        {"/empty.bin", "", 200, {{"accept-ranges", "bytes"}, {"content-length", "0"}}, ""},
        {"/ten.bin", "", 200, {{"accept-ranges", "bytes"}, {"content-length", "10000"}}, ten},
        {"/k.bin",
         "bytes=0-0",
         206,
         {{"accept-ranges", "bytes"}, {"content-range", "bytes 0-0/1000"}, {"content-length", "1"}},
         k.substr(0, 1)},
        {"/k.bin",
         "bytes=500-599",
         206,
         {{"accept-ranges", "bytes"},
          {"content-range", "bytes 500-599/1000"},
          {"content-length", "100"}},
         k.substr(500, 100)},
        {"/k.bin",
         "bytes=-100",
         206,
         {{"accept-ranges", "bytes"},
          {"content-range", "bytes 900-999/1000"},
          {"content-length", "100"}},
         k.substr(900)},
        {"/ten.bin",
         "bytes=4090-8200",
         206,
         {{"accept-ranges", "bytes"},
          {"content-range", "bytes 4090-8200/10000"},
          {"content-length", "4111"}},
         ten.substr(4090, 4111)},
        {"/k.bin", "bytes=0-999", 200, {{"accept-ranges", "bytes"}, {"content-length", "1000"}}, k},
        {"/k.bin",
         "bytes=2000-",
         416,
         {{"content-range", "bytes */1000"}, {"content-length", "21"}},
         "Range Not Satisfiable"},
        {"/empty.bin",
         "bytes=0-0",
         416,
         {{"content-range", "bytes */0"}, {"content-length", "21"}},
         "Range Not Satisfiable"},
        {"/missing.txt", "", 404, {{"content-length", "9"}}, "Not Found"},
        {"/out.lnk", "", 403, {{"content-length", "9"}}, "Forbidden"},
    };
    // This connection lives through all the cases, while a fresh one is opened for each; both must
    // give the same headers in the same order.
    Client kept(port());
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.target + " " + c.range);
        std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" +
                              (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n";
        Client fresh(port());
        for (Client* client : {&fresh, &kept}) {
            client->send(request);
            auto response = client->read_response();
            // Fatal for the whole test, unlike in run_table: the kept connection is not replaced,
            // so the later cases would have nothing to read from.
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status(), c.status) << response->status_line;
            expect_headers(*response, c.headers);
            EXPECT_EQ(response->body, c.body);
        }
    }
}

TEST_F(Dispatch, LogsRequestLinesResolutionsAndRefusals) {
    // The shared pieces of the expected lines. A missing path is logged at INFO with the system's
    // own error text, a path that leads outside at WARN.
    const std::string request = "[<ts> INFO ] IP \"127.0.0.1\" requested path ";
    const std::string missing =
        "[<ts> INFO ] Error: Path does not exist. " + display_form(file_not_found()) + "\n";
    const std::string traversal = "[<ts> WARN ] Error: Path traversal detected.\n";
    struct LogCase {
        Case request;
        std::string expected;
    };
    // The request line shows the path after decoding and trimming, so /%2e%2e/docs// is logged as
    // "docs". The full path is the resolved one: in.lnk is reported as a.txt, the file it points
    // to. For idx_out it is the folder, although the index file inside is what gets served. HEAD
    // and POST are refused before anything is logged.
    const LogCase cases[] = {
        {{"GET", "/missing.txt", "", 404, ""}, request + "\"missing.txt\"\n" + missing},
        {{"GET", "/a.txt?x=1", "", 200, ""},
         request + "\"a.txt\"\n[<ts> INFO ] Full path: " + server_path(tree_->path("www/a.txt")) +
             "\n"},
        {{"GET", "/in.lnk", "", 200, ""},
         request + "\"in.lnk\"\n[<ts> INFO ] Full path: " + server_path(tree_->path("www/a.txt")) +
             "\n"},
        {{"GET", "/out.lnk", "", 403, ""}, request + "\"out.lnk\"\n" + traversal},
        {{"GET", "/a/../../www2", "", 403, ""}, request + "\"a/../../www2\"\n" + traversal},
        {{"GET", "/a/../../www2/nothing.txt", "", 404, ""},
         request + "\"a/../../www2/nothing.txt\"\n" + missing},
        {{"GET", "/dangling.lnk", "", 404, ""}, request + "\"dangling.lnk\"\n" + missing},
        {{"GET", "/%2e%2e/docs//", "", 200, ""},
         request + "\"docs\"\n[<ts> INFO ] Full path: " + server_path(tree_->path("www/docs")) +
             "\n"},
        {{"GET", "/", "", 200, ""},
         request + "\"\"\n[<ts> INFO ] Full path: " + server_path(tree_->path("www")) + "\n"},
        {{"GET", "/a%2Fb.txt", "", 200, ""},
         request + "\"a/b.txt\"\n[<ts> INFO ] Full path: " +
             server_path(tree_->path("www/a/b.txt")) + "\n"},
        {{"GET", "/%C3%BCn%C3%AF.txt", "", 200, ""},
         request + "\"\xC3\xBCn\xC3\xAF.txt\"\n[<ts> INFO ] Full path: " +
             server_path(tree_->path("www/\xC3\xBCn\xC3\xAF.txt")) + "\n"},
        {{"GET", "/idx_out", "", 200, ""},
         request + "\"idx_out\"\n[<ts> INFO ] Full path: " +
             server_path(tree_->path("www/idx_out")) + "\n"},
        {{"HEAD", "/a.txt", "", 404, "Not Found"}, ""},
        {{"POST", "/missing.txt", "", 404, ""}, ""},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        // The number of lines to wait for is taken from the expected text itself, so a row cannot
        // disagree with its own count: the missing.txt row holds two newlines and waits for two
        // lines.
        EXPECT_EQ(output_of(*server_, c.request, occurrences(c.expected, "\n")), c.expected);
    }
}

TEST_F(Dispatch, DebugAndBuiltInPathsAreOrdinaryPathsHere) {
    run_table(port(), {
                          {"GET", "/dummy.html", "", 200, "dummy in base folder"},
                          {"GET", "/dummy.htm", "", 404, "Not Found"},
                          {"GET", "/no_file.html", "", 404, "Not Found"},
                          {"GET", "/7b3e91c05d.css", "", 404, "Not Found"},
                          {"GET", "/7b3e91c05d.png", "", 200, "png in base folder"},
                          {"GET", "/7b3e91c05d.html", "", 404, "Not Found"},
                      });
    // The ordinary pair of log lines, with the trimmed path and no leading slash. Debug mode would
    // print the raw path first and then report a failed open.
    EXPECT_EQ(output_of(*server_, {"GET", "/no_file.html", "", 404, ""}, 2),
              "[<ts> INFO ] IP \"127.0.0.1\" requested path \"no_file.html\"\n"
              "[<ts> INFO ] Error: Path does not exist. " +
                  display_form(file_not_found()) + "\n");
}

// A server in debug mode with the signature on and listings off.
class DebugDispatch : public SharedServer<DebugDispatch> {
public:
    // The debug switch brings the plain echo of each request, while the log level brings the DEBUG
    // lines about ranges. Index files are configured although listings are off, which the folder
    // test below relies on.
    static constexpr std::string_view settings =
        R"("debug": true, "showServerSignature": 1, "directoryIndex": ["index.html", "index.htm"], "log": {"level": "debug"})";
};

TEST_F(DebugDispatch, EchoesEveryRequestOnStandardOutput) {
    // The echo comes before the method is looked at: a POST is printed and then refused with 404,
    // without a request log line.
    EXPECT_EQ(output_of(*server_, {"POST", "/x", "Range: bytes=0-99\r\n", 404, ""}, 2),
              "IP \"127.0.0.1\" requested path \"/x\"\n"
              "Ranged request with RANGE: bytes=0-99\n");
    // The query is cut off before the path is echoed.
    EXPECT_EQ(output_of(*server_, {"HEAD", "/x?y=1", "", 404, "Not Found"}, 1),
              "IP \"127.0.0.1\" requested path \"/x\"\n");
    // Only the first Range field counts, and only when it is visible ASCII.
    EXPECT_EQ(
        output_of(*server_, {"POST", "/x", "Range: bytes=1-2\r\nRange: bytes=3-4\r\n", 404, ""}, 2),
        "IP \"127.0.0.1\" requested path \"/x\"\n"
        "Ranged request with RANGE: bytes=1-2\n");
    // The 0x80 byte makes the field's value something other than visible ASCII, so the range line
    // is left out and one line is expected instead of two.
    EXPECT_EQ(output_of(*server_, {"POST", "/x", "Range: bytes=0-1\x80\r\n", 404, ""}, 1),
              "IP \"127.0.0.1\" requested path \"/x\"\n");
    // The echo shows the raw path, the request log the decoded and trimmed one.
    EXPECT_EQ(output_of(*server_, {"GET", "/../a%20b.txt", "", 200, ""}, 3),
              "IP \"127.0.0.1\" requested path \"/../a%20b.txt\"\n"
              "[<ts> INFO ] IP \"127.0.0.1\" requested path \"a b.txt\"\n"
              "[<ts> INFO ] Full path: " +
                  server_path(tree_->path("www/a b.txt")) + "\n");
    // Three layers in a fixed order: two echo lines without timestamps, two INFO lines for the
    // request and its resolved path, then two DEBUG lines with the range as received and as
    // processed. Both bounds are inclusive, so 0 to 0 is one byte, and full_file is false because
    // k.bin has 1000.
    EXPECT_EQ(output_of(*server_, {"GET", "/k.bin", "Range: bytes=0-0\r\n", 206, ""}, 6),
              "IP \"127.0.0.1\" requested path \"/k.bin\"\n"
              "Ranged request with RANGE: bytes=0-0\n"
              "[<ts> INFO ] IP \"127.0.0.1\" requested path \"k.bin\"\n"
              "[<ts> INFO ] Full path: " +
                  server_path(tree_->path("www/k.bin")) +
                  "\n"
                  "[<ts> DEBUG] RANGE: bytes=0-0\n"
                  "[<ts> DEBUG] RANGE: ProcessedRange { lower_bound: 0, upper_bound: 0, full_file: "
                  "false }\n");
}

TEST_F(DebugDispatch, TestPathsServeTheWorkingFolderFileIgnoringRange) {
    // Equal to the dummy.htm that build_tree puts in the working folder. www/dummy.html has
    // another body, so an answer from the base folder would be noticed.
    const std::string dummy = offset_pattern(1000);
    for (std::string_view target : {"/dummy.html", "/dummy.htm"}) {
        SCOPED_TRACE(target);
        // The output is compared below without removing timestamps: echo lines have none, so a
        // stray log line would make the comparison fail.
        std::size_t mark = server_->settled_size();
        auto response = get(port(), target, "Range: bytes=0-0\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), 200);
        expect_headers(*response, {{"accept-ranges", "bytes"}, {"content-length", "1000"}});
        EXPECT_EQ(response->body, dummy);
        // No request log and no range processing: only the debug echo.
        EXPECT_EQ(server_->output_since(mark, 2), "IP \"127.0.0.1\" requested path \"" +
                                                      std::string(target) +
                                                      "\"\nRanged request with RANGE: bytes=0-0\n");
    }
}

TEST_F(DebugDispatch, MissingTestFileLogsTwoLineOpenFailure) {
    // One failure prints two lines, the second being the bare system error without a timestamp, so
    // with the echo there are three. The file named is a fixed one and not the path requested.
    EXPECT_EQ(output_of(*server_, {"GET", "/no_file.html", "", 404, ""}, 3),
              "IP \"127.0.0.1\" requested path \"/no_file.html\"\n"
              "[<ts> INFO ] ERROR: Unable to open file this_file_should_not_exist.html.\n" +
                  display_form(file_not_found()) + "\n");
    // output_of checks the status alone, so the body and headers take a second request.
    auto response = get(port(), "/no_file.html");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "Not Found");
    expect_headers(*response, {{"content-length", "9"}});
}

TEST_F(DebugDispatch, FoldersAreNotFoundWithListingOffEvenWithIndexFile) {
    // With listings off a folder is refused before its index files are considered. Files inside it
    // stay reachable by their own names, including the index file itself.
    run_table(port(), {
                          {"GET", "/docs", "", 404, "Not Found"},
                          {"GET", "/idx_both", "", 404, "Not Found"},
                          {"GET", "/idx_htm/", "", 404, "Not Found"},
                          {"GET", "/", "", 404, "Not Found"},
                          {"GET", "/docs/readme.txt", "", 200, "readme"},
                          {"GET", "/idx_htm/index.htm", "", 200, "htm only"},
                      });
    // The path is resolved and logged before the folder is refused, so the log looks like that of
    // a successful request; only the 404 tells them apart.
    EXPECT_EQ(output_of(*server_, {"GET", "/idx_both", "", 404, ""}, 3),
              "IP \"127.0.0.1\" requested path \"/idx_both\"\n"
              "[<ts> INFO ] IP \"127.0.0.1\" requested path \"idx_both\"\n"
              "[<ts> INFO ] Full path: " +
                  server_path(tree_->path("www/idx_both")) + "\n");
}

TEST_F(DebugDispatch, BuiltInResourcesAreServedFromTheProgram) {
    struct Resource {
        std::string url;
        std::string file;
    };
    const Resource resources[] = {
        {"/7b3e91c05d.css", "styles.css"},
        {"/7b3e91c05d.css?v=2", "styles.css"},
        {"/7b3e91c05d.html", "manual.html"},
        {"/7b3e91c05d.png", "logo.png"},
    };
    for (const Resource& resource : resources) {
        SCOPED_TRACE(resource.url);
        // The expected bytes come from the source tree, whereas the server answers from its own
        // copy, so a program built from older resources fails here.
        const std::string expected = read_file(ORVANE_SOURCE_DIR "/resources/" + resource.file);
        // An empty expectation would make the comparisons below prove nothing.
        ASSERT_FALSE(expected.empty());
        std::size_t mark = server_->settled_size();
        // The Range field is ignored: built-in files are always whole.
        auto response = get(port(), resource.url, "Range: bytes=0-0\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), 200);
        // Built-in answers have no accept-ranges header, which sets them apart from files read
        // from disk.
        expect_headers(*response, {{"content-length", std::to_string(expected.size())}});
        // Compared as a plain condition, so a mismatch does not print the whole file, which for
        // the logo is binary.
        EXPECT_TRUE(response->body == expected) << "body differs from resources/" << resource.file;
        // Only the echo: no request log, no range processing, no open-failure line.
        const std::string raw_path = resource.url.substr(0, resource.url.find('?'));
        // Where the URL has no query, find returns npos and substr keeps the whole text; otherwise
        // /7b3e91c05d.css?v=2 is echoed as /7b3e91c05d.css.
        EXPECT_EQ(server_->output_since(mark, 2), "IP \"127.0.0.1\" requested path \"" + raw_path +
                                                      "\"\nRanged request with RANGE: bytes=0-0\n");
    }
    // Built-in names are compared with the raw path, exactly and for GET alone. An encoded dot or
    // a doubled slash therefore misses them, and the request goes on to decoding and trimming,
    // which finds the base folder's .png.
    run_table(port(), {
                          {"GET", "/7B3E91C05D.css", "", 404, "Not Found"},
                          {"GET", "/7b3e91c05d.CSS", "", 404, "Not Found"},
                          {"GET", "/7b3e91c05d%2Epng", "", 200, "png in base folder"},
                          {"GET", "//7b3e91c05d.png", "", 200, "png in base folder"},
                          {"HEAD", "/7b3e91c05d.png", "", 404, "Not Found"},
                          {"POST", "/7b3e91c05d.css", "", 404, "Not Found"},
                      });
}

TEST_F(DebugDispatch, OnDiskStylesheetOverridesBuiltInWithoutRestart) {
    const std::string builtin = read_file(ORVANE_SOURCE_DIR "/resources/styles.css");
    const std::string override_css = "a { color: red; }\n";
    tree_->write("resources/styles.css", override_css);
    auto on_disk = get(port(), "/7b3e91c05d.css");
    // The override is removed before any assertion runs, because a fatal one would leave the test
    // early and the shared server would go on serving this stylesheet to later tests.
    std::filesystem::remove_all(tree_->path("resources"));
    auto built_in = get(port(), "/7b3e91c05d.css");

    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->status(), 200);
    // The accept-ranges header shows that this answer came from the disk and not from the program.
    expect_headers(*on_disk, {{"accept-ranges", "bytes"},
                              {"content-length", std::to_string(override_css.size())}});
    EXPECT_EQ(on_disk->body, override_css);
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->status(), 200);
    // The same server answers with its built-in copy once the file is gone, so the override is
    // looked up again for each request.
    EXPECT_TRUE(built_in->body == builtin);
}

// The listing cache's debug lines show the canonical folder in debug form
// (on Windows with its verbatim prefix, every backslash doubled).
TEST(ListingCacheLog, LinesShowTheCanonicalFolderInDebugForm) {
    TempTree tree;
    tree.write("www/docs/readme.txt", "readme");
    const unsigned short port = free_port();
    // This needs listings and the debug log level together, which neither shared server has, so
    // the test starts its own.
    ServerProcess server(
        tree.root(),
        server_config(port, R"("enableDirectoryListing": true, "log": {"level": "debug"})"), port);
    ASSERT_TRUE(server.running()) << server.err();
    // Start-up output has to be complete before the first mark is taken, or its last lines would
    // count as part of the first request's output.
    ASSERT_TRUE(server.wait_for_output("Serving files from: www\n")) << server.out();
    const std::string folder = server_path(tree.path("www/docs"));
    // The three lines that each lookup prints, whether or not the folder is in the cache. The full
    // path is shown plainly and the cache line shows the same folder in debug form.
    const std::string lookup =
        "[<ts> INFO ] IP \"127.0.0.1\" requested path \"docs\"\n"
        "[<ts> INFO ] Full path: " +
        folder + "\n[<ts> DEBUG] get_from_cache: " + debug_path(folder) + "\n";
    // The order of the two requests matters. The first finds nothing cached and adds the insert
    // line, four in all; the second, with a trailing slash, names the same folder and finds the
    // entry, so only the three lookup lines appear.
    EXPECT_EQ(output_of(server, {"GET", "/docs", "", 200, ""}, 4),
              lookup + "[<ts> DEBUG] insert_into_cache: " + debug_path(folder) + "\n");
    EXPECT_EQ(output_of(server, {"GET", "/docs/", "", 200, ""}, 3), lookup);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace orvane::test

// End-to-end: precompressed siblings against the real binary. The wire form
// with the key absent (today's answers, byte for byte but the date) and with
// it on, over fresh and kept-alive connections; HEAD and 304 through the
// connection; the log lines; a configuration error; and curl decoding
// siblings made by the real gzip, zstd and brotli back to the original.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <regex>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

// A script of about 60 KB that compresses well, as scripts do.
std::string script_text() {
    std::string text;
    for (int i = 0; i < 1500; ++i) {
        // For i = 2 this adds "export const value2 = 14; // the 2th value". The text depends on
        // nothing but i, so each run serves and compresses the same bytes.
        text += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) +
                "; // the " + std::to_string(i) + "th value\n";
    }
    return text;
}

// Hand-made siblings of t.txt (any bytes do: the server does not decode),
// each with its own length, so a wrong file or range shows.
const std::string t_original = offset_pattern(100);
// The letter in front makes this 61 bytes, the total the 416 row expects, and moves the pattern by
// one place, so equal offsets in this sibling and in the original do not line up.
const std::string t_br = "B" + offset_pattern(60);
// 81 bytes: bytes 8-15 of this sibling are bytes 7-14 of the pattern, so a range cut from the
// original by mistake gives other bytes and another total.
const std::string t_gz = "G" + offset_pattern(80);

// One row serves twice: the suite's set-up runs command to make the sibling of app.js, and the
// curl test finds that sibling by suffix and asks for it by coding.
struct Tool {
    std::string coding;   // the content-coding
    std::string program;  // the compressing program
    // Each FILE becomes a shell-quoted path. The input must survive the command, because the
    // original is still served and compared afterwards.
    std::string command;  // its command line for FILE, leaving FILE and writing the sibling
    // Must be the ending that command really writes, since the test reads app.js plus this suffix.
    std::string suffix;
};

// Test names and failures show the program, not the record's bytes.
void PrintTo(const Tool& tool, std::ostream* out) {
    *out << tool.program;
}

// The -k options keep app.js and -f lets a command replace an output that is already there. zstd
// is given its output name; the other two append their usual ending themselves.
const Tool tools[] = {
    {"br", "brotli", "brotli -k -f -q 11 FILE", ".br"},
    {"zstd", "zstd", "zstd -q -f -19 -k FILE -o FILE.zst", ".zst"},
    {"gzip", "gzip", "gzip -k -f -9 -n FILE", ".gz"},
};

// The shell looks the name up and its exit status is the answer. The name goes in unquoted, so it
// has to be a single plain word, as the names in tools are.
bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The full path of a program on the PATH, or empty.
std::string path_of(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // The bound is <= so that an empty last entry is still tried. With "/usr/bin:/bin" (13
    // characters) start goes 0, 9, 14 and the loop ends after two folders.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t colon = folders.find(':', start);
        // The last entry has no colon after it. Without this step colon + 1 would wrap round to 0
        // and the search would start again for ever.
        if (colon == std::string::npos) colon = folders.size();
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, colon - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return {};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a path that itself contains "FILE" is not
    // replaced again. from must not be empty: it would match at every position and the loop would
    // not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Each text is pasted straight behind the serverBindings array, so one that adds keys has to bring
// its own leading comma. The map's keys name the servers and their run folders.
const std::map<std::string, std::string> server_settings = {
    {"off", ""},
    {"on", R"(, "precompressedEncodings": ["br", "zstd", "gzip"])"},
    {"site",
     R"(, "precompressedEncodings": ["br", "zstd", "gzip"], "answerHead": true,
        "conditionalRequests": true, "sendContentType": true)"},
};

const Fields encoded_br = {{"content-encoding", "br"}, {"vary", "accept-encoding"}};
const Fields encoded_gzip = {{"content-encoding", "gzip"}, {"vary", "accept-encoding"}};
// Expected where t.txt itself is the answer although it has siblings: another Accept-Encoding
// could have chosen another body, so caches must be told. A file without siblings gets no such
// field.
const Fields varies = {{"vary", "accept-encoding"}};

// The extra fields come after the two fixed ones. The tests compare complete response texts, so
// the order here has to be the order on the wire.
std::string whole(const std::string& body, const Fields& more = {}) {
    Fields fields = {{"accept-ranges", "bytes"}, {"content-length", std::to_string(body.size())}};
    fields.insert(fields.end(), more.begin(), more.end());
    return answer("200 OK", fields, body);
}

// last is inclusive, as in HTTP: for 8 and 15 of the 100-byte original this gives "bytes 8-15/100"
// and a length of 15 - 8 + 1 = 8. The total is that of the body passed in, so a sibling's range
// ends in /81.
std::string part(const std::string& body, std::size_t first, std::size_t last,
                 const Fields& more = {}) {
    Fields fields = {
        {"accept-ranges", "bytes"},
        {"content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(body.size())},
        {"content-length", std::to_string(last - first + 1)}};
    fields.insert(fields.end(), more.begin(), more.end());
    return answer("206 Partial Content", fields, body.substr(first, last - first + 1));
}

std::optional<HttpResponse> exchange(Client& client, const std::string& method,
                                     const std::string& target, const std::string& headers) {
    // The final CRLF is the blank line that ends the request head, so headers is either empty or
    // made of complete lines that each end in CRLF.
    client.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    // The reader has to know about HEAD: such an answer announces a content-length but no body
    // follows, and waiting for it would stall.
    return client.read_response(method == "HEAD");
}

// Starting servers is slow, so one file tree and three servers are shared by the tests of a suite.
// Nothing may change the files under www after set-up. The curl suite derives from this class and
// runs the same set-up and tear-down for itself.
class PrecompressedE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        tree_->write("www/t.txt", t_original);
        tree_->write("www/t.txt.br", t_br);
        tree_->write("www/t.txt.gz", t_gz);
        tree_->write("www/plain.txt", "plain");
        tree_->write("www/app.js", script_text());
        for (const Tool& tool : tools) {
            // A program that is not installed just leaves its sibling out. The curl tests ask
            // on_path again and skip, so they never look for a file that was not made.
            if (!on_path(tool.program)) continue;
            // The single quotes keep the path one shell word. In FILE.zst the ending follows the
            // closing quote and the shell joins the two.
            const std::string command =
                replaced(tool.command, "FILE", "'" + tree_->path("www/app.js") + "'");
            if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
        }
        // All servers answer from the same www folder through a link in their own run folder, so
        // differences between their answers come from the settings alone.
        for (const auto& [name, settings] : server_settings) {
            const std::string dir = tree_->path("run-" + name);
            std::filesystem::create_directories(dir);
            std::filesystem::create_directory_symlink(tree_->path("www"), dir + "/www");
            const unsigned short port = free_port();
            const std::string config =
                R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
                std::to_string(port) + "\"}]" + settings + "}";
            servers_.emplace(name, std::make_unique<ServerProcess>(dir, config, port));
        }
    }
    static void TearDownTestSuite() {
        // The servers go before the tree they run in. Emptying the map also matters for the next
        // suite: emplace would keep an old entry of the same name instead of starting a new
        // server.
        servers_.clear();
        delete tree_;
    }
    // Runs after each test and looks at all three servers, including those the test did not use,
    // so a crash or a message on stderr is reported with the test that caused it.
    void TearDown() override {
        for (const auto& [name, server] : servers_) {
            EXPECT_TRUE(server->running()) << name;
            EXPECT_EQ(server->err(), "") << name;
        }
    }

    // at() throws for a name that is not in server_settings, where [] would add an empty pointer.
    static const ServerProcess& server(const std::string& name) { return *servers_.at(name); }
    static std::string origin(const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(server(name).port());
    }

    static inline TempTree* tree_ = nullptr;
    static inline std::map<std::string, std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(PrecompressedE2e, WireFormWithTheKeyAbsentAndOn) {
    struct Row {
        std::string target;
        std::string headers;
        std::string off;
        std::string on;
    };
    // Where both codings are accepted br wins by the server's order, though the client lists gzip
    // first. Ranges count in the chosen body: 70- lies past the 61 bytes of the br sibling and
    // gives 416, while the original still has 30 bytes there. A sibling asked for by its own name
    // is an ordinary file, without content-encoding or vary.
    const std::vector<Row> rows = {
        {"/t.txt", "Accept-Encoding: gzip, br\r\n", whole(t_original), whole(t_br, encoded_br)},
        {"/t.txt", "", whole(t_original), whole(t_original, varies)},
        {"/t.txt", "Accept-Encoding: identity\r\n", whole(t_original), whole(t_original, varies)},
        {"/t.txt", "Accept-Encoding: zstd\r\n", whole(t_original), whole(t_original, varies)},
        {"/t.txt", "Accept-Encoding: gzip\r\nRange: bytes=8-15\r\n", part(t_original, 8, 15),
         part(t_gz, 8, 15, encoded_gzip)},
        {"/t.txt", "Accept-Encoding: br\r\nRange: bytes=70-\r\n", part(t_original, 70, 99),
         answer("416 Range Not Satisfiable",
                // A body in memory: the connection writes its length last.
                {{"content-range", "bytes */61"},
                 {"vary", "accept-encoding"},
                 {"content-length", "21"}},
                "Range Not Satisfiable")},
        {"/plain.txt", "Accept-Encoding: gzip, br\r\n", whole("plain"), whole("plain")},
        {"/t.txt.gz", "Accept-Encoding: gzip\r\n", whole(t_gz), whole(t_gz)},
    };
    // The pointers to members pick the column of expected answers, so the same rows run against
    // both servers.
    for (const auto& [name, expected] : {std::pair{"off", &Row::off}, std::pair{"on", &Row::on}}) {
        // Lives through all rows, so eight answers share one connection: a body longer or shorter
        // than its content-length would garble the answer after it, which a fresh connection per
        // row cannot show.
        Client kept(server(name).port());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(name) + ": GET " + row.target + " " + row.headers);
            Client fresh(server(name).port());
            auto response = exchange(fresh, "GET", row.target, row.headers);
            ASSERT_TRUE(response);
            EXPECT_EQ(wire(*response), row.*expected);
            response = exchange(kept, "GET", row.target, row.headers);
            ASSERT_TRUE(response) << "kept-alive connection";
            EXPECT_EQ(wire(*response), row.*expected) << "kept-alive connection";
        }
    }
}

// HEAD leaves the sibling's body out, and the kept-alive connection goes on;
// a revisit names the sibling's tag and gets 304 with vary.
TEST_F(PrecompressedE2e, HeadAndNotModifiedCarryTheSiblingsFields) {
    // Only the "site" settings turn on HEAD, conditional requests and content types. All four
    // requests use this one connection.
    Client client(server("site").port());
    auto head = exchange(client, "HEAD", "/t.txt", "Accept-Encoding: br\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status(), 200);
    // 61, the length a GET would announce, even though no body is sent.
    EXPECT_EQ(head->header("content-length"), std::to_string(t_br.size()));
    EXPECT_EQ(head->header("content-encoding"), "br");
    EXPECT_EQ(head->header("vary"), "accept-encoding");
    // The type is that of t.txt, not one guessed from the .br ending.
    EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head->body, "");

    auto get = exchange(client, "GET", "/t.txt", "Accept-Encoding: br\r\n");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, t_br);
    // A missing tag becomes "" here, and the next check then fails, because an absent field does
    // not equal an empty text. The later requests thus have a real tag to send.
    const std::string tag = get->header("etag").value_or("");
    EXPECT_EQ(head->header("etag"), tag);

    auto revisit =
        exchange(client, "GET", "/t.txt", "Accept-Encoding: br\r\nIf-None-Match: " + tag + "\r\n");
    ASSERT_TRUE(revisit);
    EXPECT_EQ(revisit->status(), 304);
    EXPECT_EQ(revisit->header("etag"), tag);
    EXPECT_EQ(revisit->header("vary"), "accept-encoding");
    EXPECT_EQ(revisit->header("content-encoding"), std::nullopt);

    // The original has a tag of its own: the sibling's does not match it.
    auto original = exchange(client, "GET", "/t.txt", "If-None-Match: " + tag + "\r\n");
    ASSERT_TRUE(original);
    EXPECT_EQ(original->status(), 200);
    EXPECT_EQ(original->body, t_original);
    EXPECT_NE(original->header("etag"), tag);
    EXPECT_EQ(original->header("vary"), "accept-encoding");
}

// A request answered from a sibling logs exactly what the original's would.
TEST_F(PrecompressedE2e, LogLinesAreThoseOfTheRequest) {
    static const std::regex timestamp(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");
    auto output_of = [](const std::string& name, const std::string& headers) {
        // Marks the end of the output before the request, so that only the two lines this request
        // adds are compared.
        const std::size_t mark = server(name).settled_size();
        Client client(server(name).port());
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda that
        // returns a string does not allow.
        EXPECT_TRUE(exchange(client, "GET", "/t.txt", headers));
        return std::regex_replace(server(name).output_since(mark, 2), timestamp, "[<ts> ");
    };
    // The server without the key gives the reference. The servers run in different folders, so the
    // lines can only agree because the logged path is the one behind the www link.
    const std::string original = output_of("off", "");
    // Makes sure the reference holds the real lines; otherwise two empty outputs would count as
    // equal.
    EXPECT_NE(original.find("requested path \"t.txt\""), std::string::npos) << original;
    EXPECT_NE(original.find("Full path: "), std::string::npos) << original;
    EXPECT_EQ(output_of("on", "Accept-Encoding: br\r\n"), original);
    EXPECT_EQ(output_of("on", "Accept-Encoding: zstd\r\n"), original);  // no such sibling
    EXPECT_EQ(output_of("on", ""), original);
}

TEST(PrecompressedConfig, AnUnknownEncodingStopsTheServer) {
    TempTree tree;
    tree.folder("www");
    const std::string config =
        R"({"serverBindings": [{"basePath": "www"}], "precompressedEncodings": ["br", "xz"]})";
    tree.write("config.json", config);
    const ExitResult run = run_to_exit({}, tree.root());
    EXPECT_EQ(run.status, 2);
    // The opening quote is at index 75 and the text "xz" with its quotes is 4 long, so the
    // expected column is 79: counted from 1, that is the closing quote.
    const std::size_t column = config.find("\"xz\"") + 4;  // after the closing quote
    EXPECT_EQ(run.err,
              "Fatal error: Missing or invalid configuration file: Error(\"unknown variant `xz`, "
              "expected one of `br`, `zstd`, `gzip`\", line: 1, column: " +
                  std::to_string(column) + ")\n");
}

// curl asks for one coding at a time (or, with --compressed alone, for all
// it decodes), decodes the sibling made by the real tool and gets the
// original's bytes; the length on the wire is the sibling's.
class PrecompressedCurl : public PrecompressedE2e, public ::testing::WithParamInterface<Tool> {};

TEST_P(PrecompressedCurl, DecodesTheSiblingToTheOriginal) {
    const Tool& tool = GetParam();
    if (!on_path(tool.program))
        GTEST_SKIP() << tool.program << " is not installed (scripts/setup.sh --tests installs it)";
    const std::string curl = path_of("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh --tests)";
    const std::string sibling = read_file(tree_->path("www/app.js" + tool.suffix));
    const std::string original = read_file(tree_->path("www/app.js"));
    // The two lengths must differ, or the content-length check below could not tell the sibling
    // from the original.
    ASSERT_LT(sibling.size(), original.size());

    // The coding is part of both file names, so the runs for different programs do not overwrite
    // each other's results.
    const std::string body = tree_->path("curl-body-" + tool.coding);
    const std::string head = tree_->path("curl-head-" + tool.coding);
    // The explicit Accept-Encoding replaces the list --compressed would send, while --compressed
    // still makes curl decode. The head goes to a file of its own, apart from the decoded body.
    const ExitResult run =
        run_to_exit({"-sS", "--compressed", "-H", "Accept-Encoding: " + tool.coding, "-D", head,
                     "-o", body, origin("on") + "/app.js"},
                    tree_->root(), std::chrono::seconds(20), curl);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string fields = read_file(head);
    EXPECT_NE(fields.find("content-encoding: " + tool.coding + "\r\n"), std::string::npos)
        << fields;
    // The line is matched up to its CRLF, so a longer number that starts with the same digits does
    // not pass.
    EXPECT_NE(fields.find("content-length: " + std::to_string(sibling.size()) + "\r\n"),
              std::string::npos)
        << fields;
    EXPECT_NE(fields.find("vary: accept-encoding\r\n"), std::string::npos) << fields;
    // Compared as a bool, so a failure prints this message and not two texts of about 60 KB.
    EXPECT_TRUE(read_file(body) == original) << "curl's decoded body differs from app.js";
}

INSTANTIATE_TEST_SUITE_P(EachCoding, PrecompressedCurl, ::testing::ValuesIn(tools),
                         [](const ::testing::TestParamInfo<Tool>& each) {
                             // A test name may hold only letters, digits and underscores and must
                             // be unique; the program names are both.
                             return each.param.program;
                         });

// curl's own --compressed field names every coding it decodes: the
// server's first choice (br) comes back, decoded.
TEST_F(PrecompressedE2e, CurlCompressedGetsTheServersFirstChoice) {
    // Without brotli there is no .br sibling, and the server would rightly answer with another
    // coding.
    if (!on_path("brotli")) GTEST_SKIP() << "brotli is not installed (scripts/setup.sh --tests)";
    const std::string curl = path_of("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh --tests)";
    const std::string body = tree_->path("curl-body-default");
    // "-D -" writes the response head to stdout, which is why the field is looked for in run.out;
    // the body goes to the file.
    const ExitResult run =
        run_to_exit({"-sS", "--compressed", "-D", "-", "-o", body, origin("on") + "/app.js"},
                    tree_->root(), std::chrono::seconds(20), curl);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("content-encoding: br\r\n"), std::string::npos) << run.out;
    EXPECT_TRUE(read_file(body) == read_file(tree_->path("www/app.js")));
}

}  // namespace
}  // namespace orvane::test

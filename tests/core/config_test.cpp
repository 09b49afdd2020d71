/*
 * Checks the configuration reader from JSON text to the installed Config, including the exact
 * wording, line and column of its errors. Most tests are tables: expect_loads parses a text and
 * compares the result with minimal_config() after a case's changes, and expect_errors compares the
 * whole error text through error_of. with_bindings supplies the one required key, so a case spells
 * out only the setting it is about. Further tests hold the key list of config_keys() to what the
 * reader accepts, read real files through a fixture with its own folder, and install a
 * configuration in the shared slot.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

// Readable failures: a Config printed field by field.
void PrintTo(const Config& config, std::ostream* out) {
    *out << "{bindings:";
    // GoogleTest finds this PrintTo by argument-dependent lookup in the namespace of Config. It
    // therefore has to stay in orvane itself, as that lookup would not find it inside the unnamed
    // namespace below.
    for (const ServerBinding& binding : config.server_bindings) {
        *out << " (" << binding.base_path << ", " << binding.bind_address << ")";
    }
    *out << " debug:" << config.debug << " directoryIndex:";
    // An absent list and an empty one are different settings, so they print differently: "absent"
    // against "[ ]".
    if (config.directory_index) {
        *out << "[";
        for (const std::string& name : *config.directory_index) *out << " " << name;
        *out << " ]";
    } else {
        *out << "absent";
    }
    *out << " listing:" << config.enable_directory_listing << " cache:" << config.cache.size << "/"
         << config.cache.ttl << " level:" << level_name(config.log.level) << " timestamp:"
         << (config.log.timestamp ? precision_name(*config.log.timestamp) : "absent")
         << " output:" << static_cast<int>(config.log.output.kind) << "'" << config.log.output.path
         << "' short:" << config.short_size_units
         << " signature:" << static_cast<int>(config.show_server_signature)
         << " lastModified:" << config.show_last_modified
         << " timeouts:" << config.timeouts.request_head << "/" << config.timeouts.keep_alive << "/"
         << config.timeouts.send << " accessLog:" << config.access_log.value_or("absent")
         << " openFileCache:" << config.open_file_cache.enabled << "/"
         << config.open_file_cache.entries << "/" << config.open_file_cache.watches << "/"
         << config.open_file_cache.idle << " contentType:" << config.send_content_type
         << " contentTypes:{";
    for (const auto& [extension, type] : config.content_types)
        *out << " " << extension << "=" << type;
    *out << " } head:" << config.answer_head << " conditional:" << config.conditional_requests
         << " redirect:" << config.redirect_folders
         << " indexWithoutListing:" << config.index_without_listing
         << " natural:" << config.natural_listing_order
         << " relative links:" << config.relative_listing_links
         << " fallbackPage:" << config.fallback_page.value_or("absent")
         << " notFoundPage:" << config.not_found_page.value_or("absent") << " headerRules:[";
    for (const HeaderRule& rule : config.header_rules) {
        *out << " {path:" << rule.path.value_or("absent") << " extensions:";
        for (const std::string& extension : rule.extensions) *out << extension << ",";
        *out << " fields:";
        for (const auto& [name, value] : rule.fields) *out << name << "=" << value << ";";
        *out << "}";
    }
    *out << " ] precompressed:[";
    for (ContentCoding coding : config.precompressed_encodings) *out << " " << coding_name(coding);
    *out << " ] gracefulStop:" << config.graceful_stop << "}";
}

namespace {

// These 38 bytes are the only required setting. After an opening brace they fill columns 2 to 39
// and a comma takes column 40, so whatever with_bindings appends starts at column 41. The expected
// columns in the tables count on that; a longer path here would shift them all.
const std::string one_binding = R"("serverBindings":[{"basePath":"/srv"}])";

// The configuration that a file with one binding (basePath "/srv") and
// nothing else loads to: every other setting at its default.
Config minimal_config() {
    // Starts from a default-built Config, so a changed default moves the expected side along with
    // the parsed one. MinimalFileTakesEveryDefault therefore also compares several defaults with
    // literal values.
    Config config;
    config.server_bindings.push_back(ServerBinding{"/srv", "127.0.0.1:8080"});
    return config;
}

// Gives "(loaded)" for a text that was accepted, so a case that should have failed shows up as a
// plain mismatch of two strings instead of an exception from std::get.
std::string error_of(std::string_view text) {
    std::variant<Config, std::string> result = parse_config(text);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    return "(loaded)";
}

// One refused text. expected is the complete error, position included, so a change of wording or
// of a single column fails the case.
struct ErrorCase {
    std::string name;
    std::string text;
    std::string expected;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        // The text is cut to 120 bytes for the trace because some cases hold thousands of
        // brackets.
        SCOPED_TRACE(c.name + ": " + c.text.substr(0, 120));
        EXPECT_EQ(error_of(c.text), c.expected);
    }
}

// One accepted text. The expected result is given as changes to minimal_config(), so a case also
// proves that the settings it does not mention kept their defaults.
struct LoadCase {
    std::string name;
    std::string text;
    std::function<void(Config&)> expected_changes;  // applied to minimal_config()
};

void expect_loads(const std::vector<LoadCase>& cases) {
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.text.substr(0, 120));
        std::variant<Config, std::string> result = parse_config(c.text);
        if (auto* error = std::get_if<std::string>(&result)) {
            // Reports the error and moves on to the next case; reaching std::get<Config> below
            // with an error held would throw and end the whole table.
            ADD_FAILURE() << "rejected with " << *error;
            continue;
        }
        Config expected = minimal_config();
        c.expected_changes(expected);
        EXPECT_EQ(std::get<Config>(result), expected);
    }
}

// Wraps rest, one or more members without outer braces, into a file in the object form. The
// binding comes first, so a missing serverBindings cannot hide the problem a case is about.
std::string with_bindings(const std::string& rest) {
    return "{" + one_binding + "," + rest + "}";
}

// serverBindings must be present but may be empty, and JSON whitespace around the document, CR and
// tab included, is allowed.
TEST(ConfigReader, MinimalFileTakesEveryDefault) {
    expect_loads({
        {"minimal", "{" + one_binding + "}", [](Config&) {}},
        {"surrounding whitespace", " \r\n\t{" + one_binding + "}\n\n", [](Config&) {}},
        {"empty binding list", R"({"serverBindings":[]})",
         [](Config& c) { c.server_bindings.clear(); }},
    });
    // Literal values, because the comparisons above take their defaults from Config itself and
    // would not notice one that changed.
    Config defaults = minimal_config();
    EXPECT_EQ(defaults.server_bindings[0].bind_address, "127.0.0.1:8080");
    EXPECT_FALSE(defaults.directory_index.has_value());
    EXPECT_EQ(defaults.cache.size, 1000u);
    EXPECT_EQ(defaults.cache.ttl, 60u);
    EXPECT_EQ(defaults.log.level, LogLevel::Info);
    EXPECT_FALSE(defaults.log.timestamp.has_value());
    EXPECT_EQ(defaults.log.output.kind, LogOutput::Kind::Stdout);
}

// Gives each setting of the first case a value other than its default where it can, so that a key
// read into the wrong field would show. The second binding leaves out its address and gets the
// default one.
TEST(ConfigReader, EverySettingIsRead) {
    expect_loads({
        {"all keys",
         R"({"serverBindings":[{"basePath":"/srv","bindAddress":"0.0.0.0:80"},{"basePath":"b"}],
             "debug":true,"directoryIndex":["index.html","index.htm"],
             "enableDirectoryListing":true,"cache":{"size":5,"ttl":18446744073709551615},
             "log":{"level":"trace","timestamp":"ns","output":"file /tmp/x.log"},
             "shortSizeUnits":true,"showServerSignature":255,"showLastModified":true})",
         [](Config& c) {
             c.server_bindings = {{"/srv", "0.0.0.0:80"}, {"b", "127.0.0.1:8080"}};
             c.debug = true;
             c.directory_index = std::vector<std::string>{"index.html", "index.htm"};
             c.enable_directory_listing = true;
             // The ttl is 2^64 - 1, the largest value of the type, which must arrive without
             // passing through a floating-point number that would round it.
             c.cache = {5, 18446744073709551615u};
             c.log.level = LogLevel::Trace;
             c.log.timestamp = LogTimestampPrecision::Nanos;
             c.log.output = {LogOutput::Kind::File, "/tmp/x.log"};
             c.short_size_units = true;
             c.show_server_signature = 255;
             c.show_last_modified = true;
         }},
        {"cache defaults key by key", with_bindings(R"("cache":{"size":0})"),
         [](Config& c) {
             // Only size is given, and zero is kept as a value of its own rather than taken for
             // "unset"; ttl stays at 60.
             c.cache = {0, 60};
         }},
        {"empty cache object", with_bindings(R"("cache":{})"), [](Config&) {}},
        {"key spelled with escapes", with_bindings(R"("de\u0062ug":true)"),
         [](Config& c) { c.debug = true; }},
        {"string escapes and surrogate pair",
         R"({"serverBindings":[{"basePath":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}]})",
         [](Config& c) {
             c.server_bindings[0].base_path = "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80";
         }},
    });
}

// Key names are matched by case, so "Debug" is an unknown key and changes nothing. A skipped value
// is held to looser rules than one that is read: it may repeat a key, hold a lone surrogate, have
// a number too large for a double such as 1e400, or nest 10000 levels deep. Broken syntax inside
// it is still an error, as the SyntaxErrors cases show.
TEST(ConfigReader, UnrecognisedKeysAreSkippedWhateverTheyHold) {
    expect_loads({
        {"capitalised key", with_bindings(R"("Debug":true)"), [](Config&) {}},
        {"older layout key",
         with_bindings(R"("logLevel":"debug","log":{"logLevel":[{"a":[1,{"b":null}]}]})"),
         [](Config&) {}},
        {"repeated unknown key",
         with_bindings(R"("x":{"a":1,"a":2},"x":[-0.5e-3,"\ud800",true,false])"), [](Config&) {}},
        {"number out of range", with_bindings(R"("x":1e400)"), [](Config&) {}},
        {"in a binding", R"({"serverBindings":[{"basePath":"/srv","extra":{"deep":[[[]]]}}]})",
         [](Config&) {}},
        {"10000 levels deep",
         with_bindings("\"x\":" + std::string(10000, '[') + std::string(10000, ']')),
         [](Config&) {}},
    });
}

// These settings are opt-in, so a file written without them behaves as if each were false or
// empty. The literal checks come first because the load cases below only compare against the same
// defaults.
TEST(ConfigReader, WebsiteKeysAreOffUnlessGiven) {
    const Config defaults = minimal_config();
    EXPECT_FALSE(defaults.send_content_type);
    EXPECT_TRUE(defaults.content_types.empty());
    EXPECT_FALSE(defaults.answer_head);
    EXPECT_FALSE(defaults.conditional_requests);
    EXPECT_FALSE(defaults.redirect_folders);
    EXPECT_FALSE(defaults.index_without_listing);
    EXPECT_FALSE(defaults.natural_listing_order);
    EXPECT_FALSE(defaults.relative_listing_links);
    expect_loads({
        {"every website key",
         with_bindings(
             R"("sendContentType":true,"contentTypes":{"GMI":"text/gemini",".md":"text/plain"},
                          "answerHead":true,"conditionalRequests":true,"redirectFolders":true,
                          "indexWithoutListing":true,"naturalListingOrder":true,
                          "relativeListingLinks":true)"),
         [](Config& c) {
             c.send_content_type = true;
             // Extensions are stored in lower case and without a leading dot: "GMI" becomes "gmi"
             // and ".md" becomes "md".
             c.content_types = {{"gmi", "text/gemini"}, {"md", "text/plain"}};
             c.answer_head = true;
             c.conditional_requests = true;
             c.redirect_folders = true;
             c.index_without_listing = true;
             c.natural_listing_order = true;
             c.relative_listing_links = true;
         }},
        {"false is the default", with_bindings(R"("answerHead":false,"naturalListingOrder":false)"),
         [](Config&) {}},
        {"empty map", with_bindings(R"("contentTypes":{})"), [](Config&) {}},
        {"later extension replaces earlier, empty type kept",
         with_bindings(R"("contentTypes":{"JS":"a/b","js":"c/d; x=1","svg":""})"),
         [](Config& c) {
             // "JS" and "js" are the same extension once lowered, so the later type wins and no
             // duplicate error is raised. An empty type is a value too and stays in the map.
             c.content_types = {{"js", "c/d; x=1"}, {"svg", ""}};
         }},
        // Object form only: an array keeps its nine settings.
        {"array form", R"([[["/srv"]],false,null,false,{},{},false,0,false])",
         [](Config& c) { c.directory_index.reset(); }},
    });
    // The column tells where reading stopped. A wrong scalar is placed at its last byte: the 1
    // after "sendContentType": stands at column 59. A wrong array is placed just before its
    // bracket: "contentTypes": ends at column 55, and so does the error. A repeated key is placed
    // at its closing quote, here 70. A media type with bad characters is reported one byte after
    // its string, at the brace that follows.
    expect_errors({
        {"boolean as number", with_bindings(R"("sendContentType":1)"),
         R"(Error("invalid type: integer `1`, expected a boolean", line: 1, column: 59))"},
        {"boolean as null", with_bindings(R"("answerHead":null)"),
         R"(Error("invalid type: null, expected a boolean", line: 1, column: 57))"},
        {"boolean as text", with_bindings(R"("redirectFolders":"true")"),
         R"(Error("invalid type: string \"true\", expected a boolean", line: 1, column: 64))"},
        {"map as array", with_bindings(R"("contentTypes":[])"),
         R"(Error("invalid type: sequence, expected a map", line: 1, column: 55))"},
        {"map as text", with_bindings(R"("contentTypes":"x")"),
         R"(Error("invalid type: string \"x\", expected a map", line: 1, column: 58))"},
        {"map as null", with_bindings(R"("contentTypes":null)"),
         R"(Error("invalid type: null, expected a map", line: 1, column: 59))"},
        {"type as number", with_bindings(R"("contentTypes":{"js":1})"),
         R"(Error("invalid type: integer `1`, expected a string", line: 1, column: 62))"},
        {"type as null", with_bindings(R"("contentTypes":{"js":"a/b","x":null})"),
         R"(Error("invalid type: null, expected a string", line: 1, column: 75))"},
        {"type with a line break", with_bindings(R"("contentTypes":{"js":"a/b\r\nX: y"})"),
         R"(Error("invalid value: string \"a/b\\r\\nX: y\", expected a media type", line: 1, column: 75))"},
        {"type with a leading space", with_bindings(R"("contentTypes":{"js":" a/b"})"),
         R"(Error("invalid value: string \" a/b\", expected a media type", line: 1, column: 68))"},
        {"duplicate key", with_bindings(R"("answerHead":true,"answerHead":true)"),
         R"(Error("duplicate field `answerHead`", line: 1, column: 70))"},
        {"broken map", with_bindings(R"("contentTypes":{"js" "a"})"),
         R"(Error("expected `:`", line: 1, column: 62))"},
    });
}

// precompressedEncodings: distinct names of the three codings, in the order
// given; anything else stops the server with the value's place.
TEST(ConfigReader, PrecompressedEncodingsAreDistinctKnownNames) {
    // No coding is on by default, so a file without the key leaves the list empty.
    EXPECT_TRUE(minimal_config().precompressed_encodings.empty());
    using enum ContentCoding;
    expect_loads({
        {"every coding, in the order given",
         with_bindings(R"("precompressedEncodings":["zstd", "br" ,"gzip"])"),
         [](Config& c) {
             // The order of the file is kept, so Zstd stays ahead of Brotli here although the
             // error text lists br first.
             c.precompressed_encodings = {Zstd, Brotli, Gzip};
         }},
        {"one", with_bindings(R"("precompressedEncodings":["gzip"])"),
         [](Config& c) { c.precompressed_encodings = {Gzip}; }},
        {"none", with_bindings(R"("precompressedEncodings":[])"), [](Config&) {}},
    });
    // Names must match exactly, in lower case, and "zst" does not stand for "zstd". Each problem
    // is placed at the closing quote of the name that caused it: in ["gzip","br","gzip"] the
    // second "gzip" covers columns 79 to 84, so the duplicate is reported at 84 and not at the
    // first one.
    expect_errors({
        {"unknown name", with_bindings(R"("precompressedEncodings":["br","xz"])"),
         R"(Error("unknown variant `xz`, expected one of `br`, `zstd`, `gzip`", line: 1, column: 75))"},
        {"names are lower case", with_bindings(R"("precompressedEncodings":["BR"])"),
         R"(Error("unknown variant `BR`, expected one of `br`, `zstd`, `gzip`", line: 1, column: 70))"},
        {"the suffix is not the name", with_bindings(R"("precompressedEncodings":["zst"])"),
         R"(Error("unknown variant `zst`, expected one of `br`, `zstd`, `gzip`", line: 1, column: 71))"},
        {"duplicate", with_bindings(R"("precompressedEncodings":["gzip","br","gzip"])"),
         R"(Error("duplicate encoding `gzip`", line: 1, column: 84))"},
        {"not an array", with_bindings(R"("precompressedEncodings":"br")"),
         R"(Error("invalid type: string \"br\", expected a sequence", line: 1, column: 69))"},
        {"an element that is not a string", with_bindings(R"("precompressedEncodings":["br",1])"),
         R"(Error("invalid type: integer `1`, expected a string", line: 1, column: 72))"},
    });
}

// basicAuth: a realm that can stand in a quoted field value, and users whose
// stored texts are hashes. A password in the clear stops the server with the
// user's name and never the text.
TEST(ConfigReader, BasicAuthHoldsARealmAndHashedPasswords) {
    // A stored text has four parts parted by '$': the scheme, the iteration count and two Base64
    // values. The count of 10000 is the lowest the reader accepts, as the message for a count of
    // 100 shows.
    const std::string hash =
        "pbkdf2-sha256$10000$c2FsdHNhbHQ=$8AsC4H/147lFlEEMCnL1JMziEIWaSGvXLB7jM4MIJaM=";
    // The members passed in begin at column 54, after "basicAuth":{ which fills columns 41 to 53.
    // An empty users map written there closes at column 63, which is where its error is placed.
    auto auth = [](const std::string& inside) {
        return with_bindings(R"("basicAuth":{)" + inside + "}");
    };
    EXPECT_FALSE(minimal_config().basic_auth);
    expect_loads({
        {"users, the default realm", auth(R"("users":{"alice":")" + hash + R"("})"),
         [&](Config& c) {
             // The realm falls back to "Files" when only users are given; the stored text of the
             // password is kept as it was written.
             c.basic_auth = BasicAuthConfig{"Files", {{"alice", hash}}};
         }},
        {"a realm and two users",
         auth(R"("realm":"Team files 2","users":{"alice":")" + hash + R"(","josé":")" + hash +
              R"("})"),
         [&](Config& c) {
             // The user name keeps its non-ASCII letter as the UTF-8 bytes c3 a9, so names are not
             // limited to ASCII the way the realm is.
             c.basic_auth =
                 BasicAuthConfig{"Team files 2", {{"alice", hash}, {"jos\xc3\xa9", hash}}};
         }},
        {"null", with_bindings(R"("basicAuth":null)"), [](Config&) {}},
    });
    // The text is tried in two places, as the whole password and as the last part of something
    // shaped like a hash. Both go through different messages, and neither may repeat it, since an
    // error of the reader ends up on a terminal or in a log.
    const std::string plaintext = "correct horse battery";
    for (const std::string& refused :
         {auth(R"("users":{"alice":")" + plaintext + R"("})"),
          auth(R"("users":{"alice":"pbkdf2-sha256$10000$c2FsdHNhbHQ=$)" + plaintext + R"("})")}) {
        EXPECT_EQ(error_of(refused).find(plaintext), std::string::npos) << error_of(refused);
    }
    // The raw strings use the delimiter x because the messages contain )" themselves, as in
    // "10000000)", which would end a plain raw string early. Users must be given and not empty, a
    // name may not hold a colon, and a realm may not hold a quote. The first problem with a
    // password is placed one byte after it, at the brace that closes the map.
    expect_errors({
        {"a password in the clear", auth(R"("users":{"alice":"hunter2"})"),
         R"x(Error("basicAuth user \"alice\": the password is not stored as a hash (a password is )x"
         R"x(never written in the configuration; store the text that orvane_http --hash-password )x"
         R"x(prints)", line: 1, column: 80))x"},
        {"a malformed hash", auth(R"("users":{"bob":"pbkdf2-sha256$100$c2FsdHNhbHQ=$AAAA"})"),
         R"x(Error("basicAuth user \"bob\": malformed password hash: the iteration count is out )x"
         R"x(of range (10000 to 10000000)", line: 1, column: 106))x"},
        {"no users", auth(R"("users":{})"),
         R"x(Error("basicAuth needs at least one user", line: 1, column: 63))x"},
        {"users missing", auth(R"("realm":"x")"),
         R"x(Error("missing field `users`", line: 1, column: 65))x"},
        {"a colon in a user name", auth(R"("users":{"a:b":")" + hash + R"("})"),
         R"x(Error("basicAuth user \"a:b\": a user name is not empty and holds no ':' and no )x"
         R"x(control character", line: 1, column: 148))x"},
        {"a quote in the realm", auth(R"("realm":"a\"b","users":{"alice":")" + hash + R"("})"),
         R"x(Error("invalid basicAuth realm: expected 1 to 128 visible ASCII characters or spaces, )x"
         R"x(without '\"' and '\\'", line: 1, column: 67))x"},
    });
    for (const std::string& realm : {std::string(), std::string(129, 'r'), std::string("a\\u0001"),
                                     std::string("caf\u00e9"), std::string("a\\\\b")}) {
        SCOPED_TRACE(realm);
        // Looks only for the start of the message, because the column differs with the length of
        // each realm.
        EXPECT_NE(
            error_of(auth(R"("realm":")" + realm + R"(","users":{"alice":")" + hash + R"("})"))
                .find("invalid basicAuth realm"),
            std::string::npos);
    }
}

// A record may also be written as an array of its values in field order. For the whole file that
// order is bindings, debug, index names, listing, cache, log, short sizes, signature and
// last-modified.
TEST(ConfigReader, RecordsWrittenAsArrays) {
    expect_loads({
        {"bindings as arrays", R"({"serverBindings":[["/a","0.0.0.0:1"],["/b"]]})",
         [](Config& c) {
             c.server_bindings = {{"/a", "0.0.0.0:1"}, {"/b", "127.0.0.1:8080"}};
         }},
        {"whole file as array",
         R"([[["/srv"]],true,["i.html"],true,[1,2],["warn","ms","stderr"],true,7,true])",
         [](Config& c) {
             // The values land by position alone, so swapping two fields of the same type would go
             // unnoticed by the reader. The cache array [1,2] is size, then ttl, and the log array
             // is level, timestamp and output.
             c.debug = true;
             c.directory_index = std::vector<std::string>{"i.html"};
             c.enable_directory_listing = true;
             c.cache = {1, 2};
             c.log = {LogLevel::Warn, LogTimestampPrecision::Millis, {LogOutput::Kind::Stderr, ""}};
             c.short_size_units = true;
             c.show_server_signature = 7;
             c.show_last_modified = true;
         }},
        {"file array left short", R"([[["/srv"]], true])", [](Config& c) { c.debug = true; }},
        {"cache array left short", with_bindings(R"("cache":[5])"),
         [](Config& c) { c.cache.size = 5; }},
        {"empty cache array", with_bindings(R"("cache":[])"), [](Config&) {}},
        {"log array", with_bindings(R"("log":["debug",null,"STDERR"])"),
         [](Config& c) {
             // The null in the second place leaves the timestamp absent, while the third element
             // must still be there. "STDERR" is accepted in capitals as it is in the object form.
             c.log.level = LogLevel::Debug;
             c.log.output.kind = LogOutput::Kind::Stderr;
         }},
    });
    // Trailing elements may be left out of the file, binding and cache arrays, but the log array
    // needs all three. A first element without a default cannot be left out, hence the errors for
    // an empty file or binding array. One element too many is placed at its first byte: in
    // [["/a","b","c"]] under serverBindings, "c" starts at column 30.
    expect_errors({
        {"empty file array", "[]",
         R"(Error("invalid length 0, expected struct Config with 9 elements", line: 1, column: 2))"},
        {"empty binding array", R"({"serverBindings":[[]]})",
         R"(Error("invalid length 0, expected struct ServerBinding with 2 elements", line: 1, column: 21))"},
        {"log array of two", with_bindings(R"("log":["debug","s"])"),
         R"(Error("invalid length 2, expected struct LoggingConfig with 3 elements", line: 1, column: 59))"},
        {"empty log array", with_bindings(R"("log":[])"),
         R"(Error("invalid length 2, expected struct LoggingConfig with 3 elements", line: 1, column: 48))"},
        {"binding array too long", R"({"serverBindings":[["/a","b","c"]]})",
         R"(Error("trailing characters", line: 1, column: 30))"},
        {"file array too long", R"([[],false,null,false,{},{},false,0,false,1])",
         R"(Error("trailing characters", line: 1, column: 42))"},
        {"log array too long", with_bindings(R"("log":["debug","s","stderr",1])"),
         R"(Error("trailing characters", line: 1, column: 69))"},
        {"binding array trailing comma", R"({"serverBindings":[["/a","b",]]})",
         R"(Error("trailing comma", line: 1, column: 30))"},
    });
}

// These records also take the array form when nested in an object file, yet the array form of the
// file itself has no place for them: a tenth element is an error, not a setting.
TEST(ConfigReader, OptInTimeoutsAndAccessLog) {
    expect_loads({
        {"timeouts by name",
         with_bindings(R"("timeouts":{"requestHead":10,"keepAlive":60,"send":30})"),
         [](Config& c) {
             // The three numbers are the waits for the request head, for keep-alive and for
             // sending, in that order, which is also the order of the array form.
             c.timeouts = {10, 60, 30};
         }},
        {"timeouts as array, left short", with_bindings(R"("timeouts":[5])"),
         [](Config& c) { c.timeouts.request_head = 5; }},
        {"access log", with_bindings(R"("accessLog":"logs/access.log")"),
         [](Config& c) { c.access_log = "logs/access.log"; }},
        {"access log null", with_bindings(R"("accessLog":null)"), [](Config&) {}},
        {"open-file cache turned off", with_bindings(R"("openFileCache":{"enabled":false})"),
         [](Config& c) { c.open_file_cache.enabled = false; }},
        {"open-file cache bounds",
         with_bindings(R"("openFileCache":{"entries":10,"watches":50,"idle":5})"),
         [](Config& c) {
             // enabled is not in the text and stays true, so giving bounds does not turn the cache
             // off.
             c.open_file_cache = {true, 10, 50, 5};
         }},
        // The file's array form keeps its nine settings.
        {"whole file as array ignores opt-in keys", R"([[["/srv"]]])", [](Config&) {}},
    });
    // A quoted number is not converted, and -1 is refused as out of range for u64 rather than
    // wrapped to a huge wait. In the last case the nine known values end at column 40, the comma
    // is at 41, and the surplus {} is reported at 42.
    expect_errors({
        {"timeout as text", with_bindings(R"("timeouts":{"send":"5"})"),
         R"(Error("invalid type: string \"5\", expected u64", line: 1, column: 62))"},
        {"negative timeout", with_bindings(R"("timeouts":{"keepAlive":-1})"),
         R"(Error("invalid value: integer `-1`, expected u64", line: 1, column: 66))"},
        {"timeouts not a record", with_bindings(R"("timeouts":5)"),
         R"(Error("invalid type: integer `5`, expected struct TimeoutsConfig", line: 1, column: 52))"},
        {"access log not text", with_bindings(R"("accessLog":true)"),
         R"(Error("invalid type: boolean `true`, expected a string", line: 1, column: 56))"},
        {"file array with a tenth element", R"([[],false,null,false,{},{},false,0,false,{}])",
         R"(Error("trailing characters", line: 1, column: 42))"},
    });
}

// A page is named relative to each base folder; a name that could not be
// joined to one is refused.
TEST(ConfigReader, PagesAreFilePathsRelativeToTheBaseFolder) {
    // Both keys accept null, which leaves the page absent just as leaving the key out does. The
    // text is stored as given, with its subfolder.
    expect_loads({
        {"both pages",
         with_bindings(R"("fallbackPage":"index.html","notFoundPage":"errors/404.html")"),
         [](Config& c) {
             c.fallback_page = "index.html";
             c.not_found_page = "errors/404.html";
         }},
        {"null", with_bindings(R"("fallbackPage":null,"notFoundPage":null)"), [](Config&) {}},
        {"whole file as array ignores them", R"([[["/srv"]]])", [](Config&) {}},
    });
    // The part that the three refusals by value have in common; the wrong type further down has a
    // message of its own.
    const std::string expected = "expected a file path relative to the base folder";
    expect_errors({
        {"empty", with_bindings(R"("fallbackPage":"")"),
         R"(Error("invalid value: string \"\", )" + expected + R"(", line: 1, column: 57))"},
        {"absolute", with_bindings(R"("notFoundPage":"/srv/404.html")"),
         R"(Error("invalid value: string \"/srv/404.html\", )" + expected +
             R"(", line: 1, column: 70))"},
        {"NUL", with_bindings(R"("fallbackPage":"a\u0000b")"),
         R"(Error("invalid value: string \"a\\0b\", )" + expected + R"(", line: 1, column: 65))"},
        {"not text", with_bindings(R"("notFoundPage":404)"),
         R"(Error("invalid type: integer `404`, expected a string", line: 1, column: 58))"},
    });
}

// The opt-in numbers that become durations and counts have a maximum (a
// keepAlive of 9300000000 seconds overflowed the deadline's clock); the
// listing cache's numbers do not, as its expiry saturates.
// Header rules are read in order and checked as they are read: a rule whose
// field could split an answer or replace one the server sets stops the
// start-up, naming the rule and the field.
TEST(ConfigReader, HeaderRules) {
    // Exactly as long as a value may be. The error case below appends one more byte to it, so both
    // sides of the limit are tested.
    const std::string longest_value(4096, 'v');
    expect_loads({
        {"a path rule and an extension rule, in order", with_bindings(R"("headerRules":[
             {"path":"/assets/**","fields":{"Cache-Control":"max-age=31536000, immutable"}},
             {"extensions":[".WASM","js"],"fields":{"Cross-Origin-Opener-Policy":"same-origin",
              "x-tab":"a\tb"}}])"),
         [](Config& c) {
             // The two rules stay in file order. Extensions lose the leading dot and their
             // capitals, giving "wasm", while field names keep the spelling of the file. The \t in
             // the raw string is a JSON escape, so the stored value holds a real tab, which is
             // allowed inside a value.
             c.header_rules = {
                 {"/assets/**", {}, {{"Cache-Control", "max-age=31536000, immutable"}}},
                 {std::nullopt,
                  {"wasm", "js"},
                  {{"Cross-Origin-Opener-Policy", "same-origin"}, {"x-tab", "a\tb"}}}};
         }},
        {"a later name replaces an earlier one but for case; array form of a rule",
         with_bindings(R"("headerRules":[["/x",[],{"X-A":"1","X-B":"2","x-a":"3"}]])"),
         [](Config& c) {
             // "x-a" replaces "X-A" because field names are equal but for case. The earlier entry
             // goes away and the new one takes its own place at the end with its own spelling, so
             // the result is X-B, then x-a. The array form of a rule is path, extensions, fields.
             c.header_rules = {{"/x", {}, {{"X-B", "2"}, {"x-a", "3"}}}};
         }},
        {"a value of the longest length",
         with_bindings(R"("headerRules":[{"path":"/","fields":{"X":")" + longest_value + "\"}}]"),
         [&](Config& c) {
             // 4096 bytes are still accepted; the limit is inclusive.
             c.header_rules = {{"/", {}, {{"X", longest_value}}}};
         }},
        {"no rules", with_bindings(R"("headerRules":[])"), [](Config&) {}},
    });
    // A valid rule left open after its comma, to which a case adds a second rule and the closing
    // bracket. The faulty rule then has index 1, which proves that the message counts rules from
    // zero and does not simply print the first.
    const std::string rule_one = R"("headerRules":[{"path":"/a","fields":{}},)";
    // A value of the wrong type is reported where it stands, but the content of a rule is checked
    // when the rule is complete, so those errors are placed at the brace that closes the rule. For
    // the value of 4097 bytes, the opening quote is at column 82, the bytes run from 83 to 4179,
    // the closing quote is at 4180, the fields close at 4181 and the rule at 4182. Every such
    // message names the rule by index, and also the field when one is at fault.
    expect_errors({
        {"not a sequence", with_bindings(R"("headerRules":{})"),
         R"(Error("invalid type: map, expected a sequence", line: 1, column: 54))"},
        {"fields not a map", with_bindings(R"("headerRules":[{"path":"/","fields":[]}])"),
         R"(Error("invalid type: sequence, expected a map", line: 1, column: 76))"},
        {"a value not a string", with_bindings(R"("headerRules":[{"path":"/","fields":{"X":1}}])"),
         R"(Error("invalid type: integer `1`, expected a string", line: 1, column: 82))"},
        {"extensions not strings", with_bindings(R"("headerRules":[{"extensions":[1]}])"),
         R"(Error("invalid type: expected a sequence of strings", line: 1, column: 72))"},
        {"neither path nor extensions", with_bindings(rule_one + R"({"fields":{"X":"1"}}])"),
         R"(Error("invalid header rule headerRules[1]: needs a `path` or `extensions`", line: 1, column: 101))"},
        {"a path without its slash", with_bindings(R"("headerRules":[{"path":"assets/**"}])"),
         R"(Error("invalid header rule headerRules[0]: path string \"assets/**\" does not start with \"/\"", line: 1, column: 75))"},
        {"an empty extension", with_bindings(R"("headerRules":[{"extensions":["."]}])"),
         R"(Error("invalid header rule headerRules[0]: invalid extension string \"\"", line: 1, column: 75))"},
        {"a value that would split the answer",
         with_bindings(rule_one +
                       R"({"path":"/b","fields":{"X-Ok":"1","X-Split":"a\r\nSet-Cookie: b"}}])"),
         R"(Error("invalid header rule headerRules[1]: field string \"X-Split\": the value holds a character other than visible ASCII, space and tab, or starts or ends with a blank", line: 1, column: 147))"},
        {"a NUL in a value",
         with_bindings(R"("headerRules":[{"path":"/","fields":{"X":"a\u0000"}}])"),
         R"(Error("invalid header rule headerRules[0]: field string \"X\": the value holds a character other than visible ASCII, space and tab, or starts or ends with a blank", line: 1, column: 92))"},
        {"a value with a trailing space",
         with_bindings(R"("headerRules":[{"path":"/","fields":{"X":"a "}}])"),
         R"(Error("invalid header rule headerRules[0]: field string \"X\": the value holds a character other than visible ASCII, space and tab, or starts or ends with a blank", line: 1, column: 87))"},
        {"a value too long",
         with_bindings(R"("headerRules":[{"path":"/","fields":{"X":")" + longest_value + "v\"}}]"),
         R"(Error("invalid header rule headerRules[0]: field string \"X\": the value is longer than 4096 bytes", line: 1, column: 4182))"},
        {"a name that is not a token",
         with_bindings(R"("headerRules":[{"path":"/","fields":{"X Y":"1"}}])"),
         R"(Error("invalid header rule headerRules[0]: field string \"X Y\": the name is not a token", line: 1, column: 88))"},
        {"an empty name", with_bindings(R"("headerRules":[{"path":"/","fields":{"":"1"}}])"),
         R"(Error("invalid header rule headerRules[0]: field string \"\": the name is not a token", line: 1, column: 85))"},
    });
    // Each field the server sets itself, in any case.
    for (const char* owned :
         {"Content-Length", "content-range", "Transfer-Encoding", "Connection", "DATE", "ETag",
          "Last-Modified", "Content-Type", "Content-Encoding"}) {
        // The names are written in mixed case on purpose: ownership is compared without regard to
        // case, while the message repeats the spelling of the file.
        SCOPED_TRACE(owned);
        const std::string error = error_of(with_bindings(
            R"("headerRules":[{"path":"/","fields":{")" + std::string(owned) + R"(":"1"}}])"));
        // The error text shows its message in quoted form, so a quote inside it is preceded by a
        // backslash; the literal has to contain that backslash as well.
        EXPECT_NE(error.find("headerRules[0]: field string \\\"" + std::string(owned) +
                             "\\\": the server sets this field itself"),
                  std::string::npos)
            << error;
    }
}

TEST(ConfigReader, OptInNumbersHaveAMaximum) {
    // Two bytes for "a/" and 254 for the rest make 256, the longest type accepted. The matching
    // error case appends one x to reach 257.
    const std::string longest_type = "a/" + std::string(254, 'x');
    expect_loads({
        {"timeouts at their maximum",
         with_bindings(
             R"("timeouts":{"requestHead":31536000,"keepAlive":31536000,"send":31536000})"),
         [](Config& c) {
             // 31536000 seconds are 365 days of 86400 seconds. The maximum itself is allowed, and
             // the first error case takes one second more.
             c.timeouts = {31536000, 31536000, 31536000};
         }},
        {"open-file cache at its maximum",
         with_bindings(R"("openFileCache":{"entries":1000000,"watches":1000000})"),
         [](Config& c) {
             // idle is not in the text, and leaving it out of the braces gives it the default from
             // the struct.
             c.open_file_cache = {true, 1000000, 1000000};
         }},
        {"listing cache unbounded",
         with_bindings(R"("cache":{"size":18446744073709551615,"ttl":18446744073709551615})"),
         [](Config& c) {
             // The listing cache takes the full range of an unsigned 64-bit number, in contrast to
             // the bounded settings around it.
             c.cache = {18446744073709551615u, 18446744073709551615u};
         }},
        {"content type of 256 bytes",
         with_bindings(R"("contentTypes":{"js":")" + longest_type + "\"}"),
         [&](Config& c) {
             c.content_types = {{"js", longest_type}};
         }},
    });
    // A number above its maximum is refused, not lowered to it, and the message names the maximum
    // with its unit. The check also covers the array form: in [0,31536001] the zero passes and the
    // second element is reported at its last digit, column 62. The type with DEL shows that the
    // control characters refused include 0x7f as well as those below the space.
    expect_errors({
        {"requestHead above", with_bindings(R"("timeouts":{"requestHead":31536001})"),
         R"(Error("invalid value: integer `31536001`, expected at most 31536000 seconds", line: 1, column: 74))"},
        {"keepAlive beyond the clock", with_bindings(R"("timeouts":{"keepAlive":9300000000})"),
         R"(Error("invalid value: integer `9300000000`, expected at most 31536000 seconds", line: 1, column: 74))"},
        {"send at 2^64-1", with_bindings(R"("timeouts":{"send":18446744073709551615})"),
         R"(Error("invalid value: integer `18446744073709551615`, expected at most 31536000 seconds", line: 1, column: 79))"},
        {"timeouts as array", with_bindings(R"("timeouts":[0,31536001])"),
         R"(Error("invalid value: integer `31536001`, expected at most 31536000 seconds", line: 1, column: 62))"},
        {"entries above", with_bindings(R"("openFileCache":{"entries":1000001})"),
         R"(Error("invalid value: integer `1000001`, expected at most 1000000 entries", line: 1, column: 74))"},
        {"watches above", with_bindings(R"("openFileCache":{"watches":1000001})"),
         R"(Error("invalid value: integer `1000001`, expected at most 1000000 watches", line: 1, column: 74))"},
        {"content type of 257 bytes",
         with_bindings(R"("contentTypes":{"js":")" + longest_type + "x\"}"),
         R"(Error("invalid value: string \")" + longest_type +
             R"(x\", expected a media type of at most 256 bytes", line: 1, column: 321))"},
        {"content type with DEL", with_bindings(R"("contentTypes":{"js":"a/b\u007f"})"),
         R"(Error("invalid value: string \"a/b\\u{7f}\", expected a media type", line: 1, column: 73))"},
    });
}

// A value of the wrong kind counts as absent instead of stopping the start-up, and one wrong
// element makes the whole list absent, even beside a good name. An empty array is of the right
// kind and therefore present. The depth limit counts the file's own object as one level: 126
// brackets inside it still pass, and 127 reach the limit of 128. The first of them stands at
// column 58, so the 127th is at 58 + 126 = 184, the column of the error.
TEST(ConfigReader, DirectoryIndexIgnoresValuesOfTheWrongKind) {
    // The field is absent by default already; resetting it states what the cases expect.
    auto absent = [](Config& c) { c.directory_index.reset(); };
    expect_loads({
        {"placeholder text", with_bindings(R"("directoryIndex":"just a placeholder")"), absent},
        {"object", with_bindings(R"("directoryIndex":{"a":"b"})"), absent},
        {"string and number", with_bindings(R"("directoryIndex":["index.html",1])"), absent},
        {"nested array", with_bindings(R"("directoryIndex":[["index.html"]])"), absent},
        {"null", with_bindings(R"("directoryIndex":null)"), absent},
        {"number", with_bindings(R"("directoryIndex":3)"), absent},
        {"boolean", with_bindings(R"("directoryIndex":true)"), absent},
        {"empty array is present", with_bindings(R"("directoryIndex":[])"),
         [](Config& c) { c.directory_index = std::vector<std::string>{}; }},
        {"126 levels deep",
         with_bindings("\"directoryIndex\":" + std::string(126, '[') + std::string(126, ']')),
         absent},
    });
    // The ignored value must still be well-formed JSON.
    expect_errors({
        {"broken value", with_bindings(R"("directoryIndex":[1 2])"),
         R"(Error("expected `,` or `]`", line: 1, column: 61))"},
        {"number out of range", with_bindings(R"("directoryIndex":1e400)"),
         R"(Error("number out of range", line: 1, column: 62))"},
        {"127 levels deep",
         with_bindings("\"directoryIndex\":" + std::string(127, '[') + std::string(127, ']')),
         R"(Error("recursion limit exceeded", line: 1, column: 184))"},
    });
}

// Builds its table in a loop, as each precision has several spellings. Unlike most settings, a
// timestamp of another JSON type is not an error but leaves the precision absent, whereas a text
// that is no known spelling stops the reading.
TEST(ConfigReader, TimestampPrecision) {
    // Returns the change for one expected precision. The inner lambda copies p, because it runs
    // inside expect_loads, long after this call has returned.
    auto precision = [](std::optional<LogTimestampPrecision> p) {
        return [p](Config& c) { c.log.timestamp = p; };
    };
    std::vector<LoadCase> loads;
    // Every spelling of each precision; the micro sign raw and as a JSON escape.
    const std::pair<std::optional<LogTimestampPrecision>, std::vector<const char*>> spellings[] = {
        {LogTimestampPrecision::Seconds, {"s", "seconds"}},
        {LogTimestampPrecision::Millis, {"m", "ms", "millis", "milliseconds"}},
        {LogTimestampPrecision::Micros,
         {"\xc2\xb5", "\xc2\xb5s", "\\u00b5s", "micros", "microseconds"}},
        {LogTimestampPrecision::Nanos, {"n", "ns", "nanos", "nanoseconds"}},
        {std::nullopt, {"none"}},
    };
    for (const auto& [expected, texts] : spellings) {
        for (const char* text : texts) {
            // The spelling serves as the name of the case. The one written with two backslashes
            // reaches the reader as a JSON escape, and the other micro signs as the raw bytes c2
            // b5.
            loads.push_back({text,
                             with_bindings(R"("log":{"timestamp":")" + std::string(text) + "\"}"),
                             precision(expected)});
        }
    }
    // A number, null or an array is passed over, which is why all three expect the same absent
    // value as the word "none".
    loads.push_back({"number", with_bindings(R"("log":{"timestamp":3})"), precision(std::nullopt)});
    loads.push_back(
        {"null", with_bindings(R"("log":{"timestamp":null})"), precision(std::nullopt)});
    loads.push_back(
        {"array", with_bindings(R"("log":{"timestamp":["ms"]})"), precision(std::nullopt)});
    expect_loads(loads);

    // The problem is reported where the log record ends (or where it goes on).
    expect_errors({
        {"capitals", with_bindings(R"("log":{"timestamp":"MS"})"),
         R"(Error("invalid timestamp precision: MS", line: 1, column: 64))"},
        {"empty text", with_bindings(R"("log":{"timestamp":""})"),
         R"(Error("invalid timestamp precision: ", line: 1, column: 62))"},
        {"greek mu", with_bindings(R"("log":{"timestamp":"\u03bcs"})"),
         "Error(\"invalid timestamp precision: \xce\xbcs\", line: 1, column: 69)"},
        {"followed by another key", with_bindings(R"("log":{"timestamp":"x" , "level":"info"})"),
         R"(Error("invalid timestamp precision: x", line: 1, column: 63))"},
        {"several lines", "{" + one_binding + ",\n \"log\": {\n  \"timestamp\": \"x\"\n }\n}",
         R"(Error("invalid timestamp precision: x", line: 4, column: 2))"},
    });
}

// The words for the two streams are matched without regard to case, but the prefix "file " only in
// lower case. A value of another JSON type falls back to stdout rather than failing.
TEST(ConfigReader, LogOutput) {
    // Builds the change for one expected output. Both captures are copies, since the caller's
    // temporary string is gone when the change is applied.
    auto output = [](LogOutput::Kind kind, std::string path) {
        return [kind, path](Config& c) { c.log.output = {kind, path}; };
    };
    expect_loads({
        {"stdout", with_bindings(R"("log":{"output":"stdout"})"),
         output(LogOutput::Kind::Stdout, "")},
        {"stderr in capitals", with_bindings(R"("log":{"output":"STDERR"})"),
         output(LogOutput::Kind::Stderr, "")},
        {"mixed case", with_bindings(R"("log":{"output":"StdErr"})"),
         output(LogOutput::Kind::Stderr, "")},
        {"file", with_bindings(R"("log":{"output":"file logs/a.log"})"),
         output(LogOutput::Kind::File, "logs/a.log")},
        {"path kept verbatim", with_bindings(R"("log":{"output":"file  a \"b\".log"})"),
         output(LogOutput::Kind::File, " a \"b\".log")},
        {"null", with_bindings(R"("log":{"output":null})"), output(LogOutput::Kind::Stdout, "")},
        {"number", with_bindings(R"("log":{"output":5})"), output(LogOutput::Kind::Stdout, "")},
        {"object", with_bindings(R"("log":{"output":{"file":"x"}})"),
         output(LogOutput::Kind::Stdout, "")},
    });
    // Nothing is trimmed, so "stdout " with its blank is neither a stream nor a file. "File x.log"
    // fails for its capital, and "fil" is shorter than the prefix it would be compared with. The
    // prefix with nothing after it has a message of its own. After a good prefix exactly one blank
    // is dropped, which is why "file  a" above keeps one blank at the start of its path.
    expect_errors({
        {"stdout and a space", with_bindings(R"("log":{"output":"stdout "})"),
         R"(Error("Invalid logOutput value: \"stdout \". If you want to log to a file, prefix the path with \"file \".", line: 1, column: 66))"},
        {"capital File", with_bindings(R"("log":{"output":"File x.log"})"),
         R"(Error("Invalid logOutput value: \"File x.log\". If you want to log to a file, prefix the path with \"file \".", line: 1, column: 69))"},
        {"short text", with_bindings(R"("log":{"output":"fil"})"),
         R"(Error("Invalid logOutput value: \"fil\". If you want to log to a file, prefix the path with \"file \".", line: 1, column: 62))"},
        {"quote and backslash escaped in the debug form",
         with_bindings(R"("log":{"output":"a\"b\\c"})"),
         R"(Error("Invalid logOutput value: \"a\"b\\c\". If you want to log to a file, prefix the path with \"file \".", line: 1, column: 66))"},
        {"prefix alone", with_bindings(R"("log":{"output":"file "})"),
         R"(Error("Log output file path is empty", line: 1, column: 64))"},
        {"array form", with_bindings(R"("log":["debug","s","nope"])"),
         R"(Error("Invalid logOutput value: \"nope\". If you want to log to a file, prefix the path with \"file \".", line: 1, column: 66))"},
    });
}

// The level has the strictest rules of the log record: other JSON types are errors here, while the
// timestamp and the output ignore them. Names match without regard to case.
TEST(ConfigReader, Level) {
    // Builds the change for one expected level; l is copied because the change runs later, inside
    // expect_loads.
    auto level = [](LogLevel l) { return [l](Config& c) { c.log.level = l; }; };
    expect_loads({
        {"warn in mixed case", with_bindings(R"("log":{"level":"Warn"})"), level(LogLevel::Warn)},
        {"off", with_bindings(R"("log":{"level":"off"})"), level(LogLevel::Off)},
        {"ERROR", with_bindings(R"("log":{"level":"ERROR"})"), level(LogLevel::Error)},
        {"info", with_bindings(R"("log":{"level":"iNfO"})"), level(LogLevel::Info)},
        {"trace", with_bindings(R"("log":{"level":"trace"})"), level(LogLevel::Trace)},
        {"one-key object", with_bindings(R"("log":{"level":{ "Debug" : null }})"),
         level(LogLevel::Debug)},
    });
    // The names are listed in capitals in the message although any mix of case is accepted.
    const std::string levels = "expected one of `OFF`, `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`";
    // A level is a text or an object with exactly one key that names the level and holds null.
    // Anything that can be neither is placed at its first byte: the 2 and the null both start at
    // column 56, so both report 56 whatever their length. An unknown name is placed at the closing
    // quote, and a second key is refused at the comma in front of it, column 68.
    expect_errors({
        {"verbose", with_bindings(R"("log":{"level":"verbose"})"),
         "Error(\"unknown variant `verbose`, " + levels + "\", line: 1, column: 64)"},
        {"empty text", with_bindings(R"("log":{"level":""})"),
         "Error(\"unknown variant ``, " + levels + "\", line: 1, column: 57)"},
        {"number", with_bindings(R"("log":{"level":2})"),
         R"(Error("expected value", line: 1, column: 56))"},
        {"null", with_bindings(R"("log":{"level":null})"),
         R"(Error("expected value", line: 1, column: 56))"},
        {"array", with_bindings(R"("log":{"level":["info"]})"),
         R"(Error("expected value", line: 1, column: 56))"},
        {"object naming no level", with_bindings(R"("log":{"level":{"loud":null}})"),
         "Error(\"unknown variant `loud`, " + levels + "\", line: 1, column: 62)"},
        {"object with a value", with_bindings(R"("log":{"level":{"debug":1}})"),
         R"(Error("invalid type: integer `1`, expected unit", line: 1, column: 65))"},
        {"object with two keys", with_bindings(R"("log":{"level":{"debug":null,"info":null}})"),
         R"(Error("expected value", line: 1, column: 68))"},
        {"empty object", with_bindings(R"("log":{"level":{}})"),
         R"(Error("expected value", line: 1, column: 57))"},
        {"object with a number key", with_bindings(R"("log":{"level":{1:null}})"),
         R"(Error("invalid type: integer `1`, expected log level filter", line: 1, column: 57))"},
        {"object cut short", with_bindings(R"("log":{"level":{"debug":null)"),
         R"(Error("EOF while parsing an object", line: 1, column: 69))"},
    });
}

// Covers the number and type rules shared by the plain settings. A whole number must fit the type
// of its field, and no value is converted from another kind.
TEST(ConfigReader, PlainValueKindsAndRanges) {
    expect_loads({
        {"signature 255", with_bindings(R"("showServerSignature":255)"),
         [](Config& c) { c.show_server_signature = 255; }},
        {"signature 0", with_bindings(R"("showServerSignature":0)"), [](Config&) {}},
        {"u64 maximum", with_bindings(R"("cache":{"size":18446744073709551615})"),
         [](Config& c) { c.cache.size = 18446744073709551615u; }},
    });
    // A number counts as an integer only when it has no fraction or exponent and fits 64 bits.
    // 18446744073709551616 is 2^64, one above the largest, so it is read as floating point and
    // shown rounded, as 18446744073709552000.0. The lowest signed value, -9223372036854775808, is
    // still an integer and fails by range; one less is floating point and fails by type. 1e3 is
    // refused although it equals 1000, and -0 counts as floating point because an integer could
    // not keep its sign.
    expect_errors({
        {"signature 256", with_bindings(R"("showServerSignature":256)"),
         R"(Error("invalid value: integer `256`, expected u8", line: 1, column: 65))"},
        {"signature -1", with_bindings(R"("showServerSignature":-1)"),
         R"(Error("invalid value: integer `-1`, expected u8", line: 1, column: 64))"},
        {"signature 1.5", with_bindings(R"("showServerSignature":1.5)"),
         R"(Error("invalid type: floating point `1.5`, expected u8", line: 1, column: 65))"},
        {"signature 1e3", with_bindings(R"("showServerSignature":1e3)"),
         R"(Error("invalid type: floating point `1000.0`, expected u8", line: 1, column: 65))"},
        {"signature 1e-7", with_bindings(R"("showServerSignature":1e-7)"),
         R"(Error("invalid type: floating point `0.0000001`, expected u8", line: 1, column: 66))"},
        {"signature -0", with_bindings(R"("showServerSignature":-0)"),
         R"(Error("invalid type: floating point `-0.0`, expected u8", line: 1, column: 64))"},
        {"signature as text", with_bindings(R"("showServerSignature":"1")"),
         R"(Error("invalid type: string \"1\", expected u8", line: 1, column: 65))"},
        {"size above u64 is floating point",
         with_bindings(R"("cache":{"size":18446744073709551616})"),
         R"(Error("invalid type: floating point `18446744073709552000.0`, expected usize", line: 1, column: 76))"},
        {"below i64 is floating point", with_bindings(R"("cache":{"size":-9223372036854775809})"),
         R"(Error("invalid type: floating point `-9223372036854776000.0`, expected usize", line: 1, column: 76))"},
        {"i64 minimum is an integer", with_bindings(R"("cache":{"ttl":-9223372036854775808})"),
         R"(Error("invalid value: integer `-9223372036854775808`, expected u64", line: 1, column: 75))"},
        {"ttl null", with_bindings(R"("cache":{"ttl":null})"),
         R"(Error("invalid type: null, expected u64", line: 1, column: 59))"},
        {"debug as number", with_bindings(R"("debug":1)"),
         R"(Error("invalid type: integer `1`, expected a boolean", line: 1, column: 49))"},
        {"debug as null", with_bindings(R"("debug":null)"),
         R"(Error("invalid type: null, expected a boolean", line: 1, column: 52))"},
        {"debug as array", with_bindings(R"("debug":[true])"),
         R"(Error("invalid type: sequence, expected a boolean", line: 1, column: 48))"},
        {"debug as text, with escapes in {found}",
         with_bindings(R"("debug":"a\"b\\c\n\u0001\u00e9")"),
         "Error(\"invalid type: string \\\"a\\\\\\\"b\\\\\\\\c\\\\n\\\\u{1}\xc3\xa9\\\", expected "
         "a boolean\", "
         "line: 1, column: 71)"},
        {"basePath as number", R"({"serverBindings":[{"basePath":5}]})",
         R"(Error("invalid type: integer `5`, expected a string", line: 1, column: 32))"},
        {"bindAddress as boolean", R"({"serverBindings":[{"basePath":"a","bindAddress":false}]})",
         R"(Error("invalid type: boolean `false`, expected a string", line: 1, column: 54))"},
        {"bindings as object", R"({"serverBindings":{}})",
         R"(Error("invalid type: map, expected a sequence", line: 1, column: 18))"},
        {"bindings as null", R"({"serverBindings":null})",
         R"(Error("invalid type: null, expected a sequence", line: 1, column: 22))"},
        {"binding as null", R"({"serverBindings":[null]})",
         R"(Error("invalid type: null, expected struct ServerBinding", line: 1, column: 23))"},
        {"cache as null", with_bindings(R"("cache":null)"),
         R"(Error("invalid type: null, expected struct CacheConfig", line: 1, column: 52))"},
        {"log as text", with_bindings(R"("log":"info")"),
         R"(Error("invalid type: string \"info\", expected struct LoggingConfig", line: 1, column: 52))"},
        {"file as null", "null",
         R"(Error("invalid type: null, expected struct Config", line: 1, column: 4))"},
        {"file as number", "12",
         R"(Error("invalid type: integer `12`, expected struct Config", line: 1, column: 2))"},
    });
}

// Errors come in reading order. A missing field can only be known at the closing brace, so a
// duplicate or a wrong type earlier in the record is reported first, even when serverBindings is
// missing too. In {"debug":true,"debug":true} the second key ends at column 21, before the brace
// that would have shown the missing field.
TEST(ConfigReader, RecordLevelProblems) {
    expect_errors({
        {"empty object", "{}", R"(Error("missing field `serverBindings`", line: 1, column: 2))"},
        {"missing field reported at the closing brace", "{\n  \"debug\": true\n}\n",
         R"(Error("missing field `serverBindings`", line: 3, column: 1))"},
        {"missing basePath", R"({"serverBindings":[{"bindAddress":"1.2.3.4:80"}]})",
         R"(Error("missing field `basePath`", line: 1, column: 47))"},
        {"duplicate field, even with equal values", with_bindings(R"("debug":true,"debug" :true)"),
         R"(Error("duplicate field `debug`", line: 1, column: 61))"},
        {"duplicate before missing", R"({"debug":true,"debug":true})",
         R"(Error("duplicate field `debug`", line: 1, column: 21))"},
        {"first problem in reading order wins", R"({"debug":1,"serverBindings":null})",
         R"(Error("invalid type: integer `1`, expected a boolean", line: 1, column: 10))"},
    });
}

TEST(ConfigReader, SyntaxErrors) {
    // An 18-byte opening, so the value a case appends starts at column 19. Cases that need a
    // finished file add its closing brace themselves.
    const std::string sb = R"({"serverBindings":)";
    expect_errors({
        {"empty file", "", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
        {"whitespace only", " \n  ", R"(Error("EOF while parsing a value", line: 2, column: 2))"},
        {"byte-order mark", "\xef\xbb\xbf{" + one_binding + "}",
         R"(Error("expected value", line: 1, column: 1))"},
        {"trailing characters", "{" + one_binding + "} x",
         R"(Error("trailing characters", line: 1, column: 42))"},
        {"second document", "{" + one_binding + "}\n{}",
         R"(Error("trailing characters", line: 2, column: 1))"},
        {"trailing comma in object", "{" + one_binding + ",}",
         R"(Error("trailing comma", line: 1, column: 41))"},
        {"trailing comma in list", sb + R"([{"basePath":"a"},]})",
         R"(Error("trailing comma", line: 1, column: 37))"},
        {"missing colon", R"({"serverBindings" []})",
         R"(Error("expected `:`", line: 1, column: 19))"},
        {"EOF in object", sb + "[]",
         R"(Error("EOF while parsing an object", line: 1, column: 20))"},
        {"EOF after key", R"({"serverBindings")",
         R"(Error("EOF while parsing an object", line: 1, column: 17))"},
        {"EOF in list", sb + "[", R"(Error("EOF while parsing a list", line: 1, column: 19))"},
        {"EOF in string", sb + R"([{"basePath":"ab)",
         R"(Error("EOF while parsing a string", line: 1, column: 34))"},
        {"EOF before value", sb, R"(Error("EOF while parsing a value", line: 1, column: 18))"},
        {"missing comma in object", sb + R"([] "debug":true})",
         R"(Error("expected `,` or `}`", line: 1, column: 22))"},
        {"missing comma in list", sb + R"([{"basePath":"a"} {"basePath":"b"}]})",
         R"(Error("expected `,` or `]`", line: 1, column: 37))"},
        {"key not quoted", "{serverBindings:[]}",
         R"(Error("key must be a string", line: 1, column: 2))"},
        {"misspelt literal", sb + R"([],"debug":tru})",
         R"(Error("expected ident", line: 1, column: 33))"},
        {"literal cut short", sb + R"([],"debug":tr)",
         R"(Error("EOF while parsing a value", line: 1, column: 31))"},
        {"no value", sb + R"([],"debug":})", R"(Error("expected value", line: 1, column: 30))"},
        {"comment", "{" + one_binding + " // x\n}",
         R"(Error("expected `,` or `}`", line: 1, column: 41))"},
        {"single quotes", "{'serverBindings':[]}",
         R"(Error("key must be a string", line: 1, column: 2))"},
        {"invalid escape", sb + R"([{"basePath":"a\qb"}]})",
         R"(Error("invalid escape", line: 1, column: 35))"},
        {"invalid hex escape", sb + R"([{"basePath":"\u12G4"}]})",
         R"(Error("invalid escape", line: 1, column: 38))"},
        {"hex escape cut short", sb + R"([{"basePath":"\u12)",
         R"(Error("EOF while parsing a string", line: 1, column: 36))"},
        {"lone trailing surrogate", sb + R"([{"basePath":"\udc00"}]})",
         R"(Error("lone leading surrogate in hex escape", line: 1, column: 38))"},
        {"leading surrogate then a letter", sb + R"([{"basePath":"\ud800x"}]})",
         R"(Error("unexpected end of hex escape", line: 1, column: 39))"},
        {"leading surrogate then another escape", sb + R"([{"basePath":"\ud800\n"}]})",
         R"(Error("unexpected end of hex escape", line: 1, column: 40))"},
        {"leading surrogate then no trailing one", sb + R"([{"basePath":"\ud800\u0041"}]})",
         R"(Error("lone leading surrogate in hex escape", line: 1, column: 44))"},
        {"control character", sb + "[{\"basePath\":\"a\tb\"}]}",
         R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 34))"},
        {"control character in a skipped value", "{\"x\":\"a\tb\"," + one_binding + "}",
         R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 7))"},
        {"leading zero", sb + R"([],"showServerSignature":01})",
         R"(Error("invalid number", line: 1, column: 45))"},
        {"no fraction digits", sb + R"([],"showServerSignature":1.})",
         R"(Error("invalid number", line: 1, column: 46))"},
        {"minus alone", sb + R"([],"showServerSignature":-x})",
         R"(Error("invalid number", line: 1, column: 45))"},
        {"skipped number with no fraction digits", sb + R"([],"x":1.})",
         R"(Error("invalid number", line: 1, column: 28))"},
        {"number out of range", sb + R"([],"showServerSignature":1e400})",
         R"(Error("number out of range", line: 1, column: 48))"},
        {"skipped key not a string", sb + R"([],"x":{1:2}})",
         R"(Error("key must be a string", line: 1, column: 27))"},
        {"skipped value missing colon", sb + R"([],"x":{"a" 2}})",
         R"(Error("expected `:`", line: 1, column: 31))"},
        {"skipped value missing comma", sb + R"([],"x":[1 2]})",
         R"(Error("expected `,` or `]`", line: 1, column: 29))"},
        {"skipped value trailing comma", sb + R"([],"x":[1,]})",
         R"(Error("expected value", line: 1, column: 29))"},
        {"skipped value cut short", sb + R"([],"x":{"a":1)",
         R"(Error("EOF while parsing an object", line: 1, column: 31))"},
        {"multi-line position", "{\n  \"serverBindings\": [],\n  \"debug\": \"yes\"\n}",
         R"(Error("invalid type: string \"yes\", expected a boolean", line: 3, column: 16))"},
    });
}

// Hostile depth must end in an error text, not in a crash of the process. Three paths are covered:
// typed records, where a wrong type ends the reading after a few brackets; skipped values, which
// run to the end of the text; and values read whole, which have a limit.
TEST(ConfigReader, DeepNestingNeverExhaustsTheStack) {
    // The file's own arrays: the binding's basePath is met at the fourth bracket.
    EXPECT_EQ(error_of(std::string(10000, '[')),
              R"(Error("invalid type: sequence, expected a string", line: 1, column: 3))");
    // Skipped values have no depth limit, only the end of the text.
    EXPECT_EQ(error_of("{" + one_binding + ",\"x\":" + std::string(100000, '[')),
              R"(Error("EOF while parsing a list", line: 1, column: 100044))");
    // An object needs a quoted key after its brace. The first brace of the value is at column 45,
    // so the second, at 46, already ends the reading, whatever follows.
    EXPECT_EQ(error_of("{" + one_binding + ",\"x\":" + std::string(100000, '{')),
              R"(Error("key must be a string", line: 1, column: 46))");
    // Values read whole stop at 128 levels in all.
    EXPECT_EQ(error_of(with_bindings("\"directoryIndex\":" + std::string(10000, '['))),
              R"(Error("recursion limit exceeded", line: 1, column: 184))");
    // The output value opens at column 57 and the next brace at 58 stands where a key belongs.
    // That syntax error is met long before the depth limit could be.
    EXPECT_EQ(error_of(with_bindings(R"("log":{"output":)" + std::string(10000, '{'))),
              R"(Error("key must be a string", line: 1, column: 58))");
}

// The key list of --help comes from the reader's own field tables.
TEST(ConfigKeys, ListsEveryKeyOfTheFourRecordsInFieldOrder) {
    // The complete list in order. A key added to the reader, or moved within it, has to be entered
    // here at the same place. A dot leads into a nested record, and [] marks the records of a
    // list. headerRules, basicAuth and serverBindings are listed themselves as well as their
    // fields, while cache, log, timeouts and openFileCache appear only through their fields.
    const std::vector<std::string> expected = {"serverBindings",
                                               "serverBindings[].basePath",
                                               "serverBindings[].bindAddress",
                                               "debug",
                                               "directoryIndex",
                                               "enableDirectoryListing",
                                               "cache.size",
                                               "cache.ttl",
                                               "log.level",
                                               "log.timestamp",
                                               "log.output",
                                               "shortSizeUnits",
                                               "showServerSignature",
                                               "showLastModified",
                                               "timeouts.requestHead",
                                               "timeouts.keepAlive",
                                               "timeouts.send",
                                               "accessLog",
                                               "openFileCache.enabled",
                                               "openFileCache.entries",
                                               "openFileCache.watches",
                                               "openFileCache.idle",
                                               "sendContentType",
                                               "contentTypes",
                                               "answerHead",
                                               "conditionalRequests",
                                               "redirectFolders",
                                               "indexWithoutListing",
                                               "naturalListingOrder",
                                               "relativeListingLinks",
                                               "headerRules",
                                               "headerRules[].path",
                                               "headerRules[].extensions",
                                               "headerRules[].fields",
                                               "fallbackPage",
                                               "notFoundPage",
                                               "precompressedEncodings",
                                               "basicAuth",
                                               "basicAuth.realm",
                                               "basicAuth.users",
                                               "gracefulStop"};
    std::vector<std::string> listed;
    for (const ConfigKeyHelp& key : config_keys()) {
        listed.push_back(key.key);
        // Each key must carry a type and a default text, even if the default is only a word such
        // as "none"; an empty one would leave a gap in the help.
        EXPECT_FALSE(key.type.empty()) << key.key;
        EXPECT_FALSE(key.default_text.empty()) << key.key;
    }
    EXPECT_EQ(listed, expected);
}

// The maximum --help shows for a bounded key is the one the reader enforces.
TEST(ConfigKeys, BoundedKeysShowTheirMaximum) {
    // Dotted names are fields of a nested record and the plain one is a key of the file. The
    // numbers are written out instead of taken from the reader, so a limit changed there by
    // mistake is noticed here.
    const std::pair<std::string, std::uint64_t> bounded[] = {
        {"timeouts.requestHead", 31536000},
        {"timeouts.keepAlive", 31536000},
        {"timeouts.send", 31536000},
        {"openFileCache.entries", 1000000},
        {"openFileCache.watches", 1000000},
        {"openFileCache.idle", 86400},
        {"gracefulStop", 3600},
    };
    // Kept in a variable because type_of searches it on every call and compares iterators of this
    // one vector.
    const std::vector<ConfigKeyHelp> keys = config_keys();
    auto type_of = [&](const std::string& key) {
        auto found = std::find_if(keys.begin(), keys.end(),
                                  [&](const ConfigKeyHelp& help) { return help.key == key; });
        // An unknown key gives an empty text, which then fails the search for the maximum instead
        // of reading past the end of the vector.
        return found == keys.end() ? std::string() : std::string(found->type);
    };
    for (const auto& [key, maximum] : bounded) {
        SCOPED_TRACE(key);
        // The help has to show the range as text, for example "0-31536000" within the type of
        // timeouts.send.
        EXPECT_NE(type_of(key).find("0-" + std::to_string(maximum)), std::string::npos)
            << type_of(key);
        const std::size_t dot = key.find('.');
        // Writes one value for the key. "timeouts.send" with 5 becomes "timeouts":{"send":5}, and
        // "gracefulStop", which has no dot, becomes a direct member of the file.
        auto text = [&](std::uint64_t value) {
            if (dot == std::string::npos)
                return with_bindings("\"" + key + "\":" + std::to_string(value));
            return with_bindings("\"" + key.substr(0, dot) + "\":{\"" + key.substr(dot + 1) +
                                 "\":" + std::to_string(value) + "}");
        };
        // Tests both sides of the limit: the maximum loads, and one more is refused with a message
        // that names the same maximum.
        EXPECT_TRUE(std::holds_alternative<Config>(parse_config(text(maximum))));
        EXPECT_NE(error_of(text(maximum + 1)).find("expected at most " + std::to_string(maximum)),
                  std::string::npos);
    }
    // The limit of contentTypes is a length and not a numeric range, so it is looked up by its own
    // words.
    EXPECT_NE(type_of("contentTypes").find("256 bytes"), std::string::npos)
        << type_of("contentTypes");
}

// A shown default that is a JSON value, written into a file explicitly,
// loads to the same configuration as a file that leaves the key out.
TEST(ConfigKeys, ShownDefaultsAreTheReadersDefaults) {
    // Counts the defaults that were really loaded, as the loop skips several kinds of keys.
    std::size_t checked = 0;
    for (const ConfigKeyHelp& key : config_keys()) {
        const std::string value(key.default_text);
        // These words describe a default instead of spelling a JSON value, so they cannot be
        // pasted into a file.
        if (value == "required" || value == "none" || value == "milliseconds") continue;
        // The realm is read only beside the users it guards (BasicAuth below).
        if (key.key.starts_with("basicAuth.")) continue;
        SCOPED_TRACE(key.key + " = " + value);
        std::string text;
        // An address can only stand inside a binding, and a binding needs its basePath, so this
        // key gets a file of its own. The path is the one of minimal_config(), or the comparison
        // below would fail.
        if (key.key == "serverBindings[].bindAddress") {
            // The default is pasted without added quotes. A default that is a string must
            // therefore show its quotes in the help text, or the file would not parse.
            text = R"({"serverBindings":[{"basePath":"/srv","bindAddress":)" + value + "}]}";
        } else if (std::size_t dot = key.key.find('.'); dot != std::string::npos) {
            text = with_bindings("\"" + key.key.substr(0, dot) + "\":{\"" +
                                 key.key.substr(dot + 1) + "\":" + value + "}");
        } else {
            text = with_bindings("\"" + key.key + "\":" + value);
        }
        std::variant<Config, std::string> result = parse_config(text);
        // The message after << is evaluated only when the check fails, which is exactly when
        // result holds a string; otherwise std::get would throw.
        ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<std::string>(result);
        EXPECT_EQ(std::get<Config>(result), minimal_config());
        ++checked;
    }
    // Without this lower bound the test would also pass if the skips above came to cover nearly
    // every key.
    EXPECT_GE(checked, 10u);  // the keys whose default is a JSON value
}

// Files under a fresh folder of the test's temporary directory.
class ConfigFile : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so tests running at the same time in
    // several processes do not share files. Removing it first clears what an interrupted run with
    // the same id may have left.
    void SetUp() override {
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("config_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Binary mode keeps the bytes exactly as given, which the UTF-8 and position tests rely on.
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Set in SetUp and removed with all its content in TearDown, so a test need not clean up after
    // itself.
    std::filesystem::path folder_;
};

// The line breaks and spaces between the members are plain JSON whitespace, so the file loads to
// the same Config as its text on one line.
TEST_F(ConfigFile, ReadsAFile) {
    std::string path = write("config.json", "{\n" + one_binding + ",\n\"debug\": true\n}\n");
    std::variant<Config, std::string> result = read_config(path);
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<std::string>(result);
    Config expected = minimal_config();
    expected.debug = true;
    EXPECT_EQ(std::get<Config>(result), expected);
}

// An error of the file system is returned as text in the same variant as a JSON error. Codes 2 and
// 21 are ENOENT and EISDIR: a folder is refused as such rather than read as an empty file, and an
// empty path counts as not found.
TEST_F(ConfigFile, FileErrors) {
    EXPECT_EQ(std::get<std::string>(read_config((folder_ / "missing.json").string())),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    EXPECT_EQ(std::get<std::string>(read_config(folder_.string())),
              R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })");
    EXPECT_EQ(std::get<std::string>(read_config("")),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST_F(ConfigFile, TextMustBeUtf8) {
    // One message without a position for every kind of bad encoding, since the bytes are judged
    // before the JSON reader sees them.
    const std::string invalid_data =
        R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })";
    // e9 opens a three-byte sequence but a quote follows; c0 af is a two-byte form of '/', which
    // needs one byte; ed a0 80 encodes the surrogate U+D800; e2 82 lacks its third byte; and f4 90
    // 80 80 would be U+110000, just past the last code point.
    const std::pair<const char*, std::string> cases[] = {
        {"latin-1 byte", "{\"serverBindings\":[{\"basePath\":\"caf\xe9\"}]}"},
        {"overlong encoding", "{\"x\":\"\xc0\xaf\"}"},
        {"encoded surrogate", "{\"x\":\"\xed\xa0\x80\"}"},
        {"cut-off sequence at the end", "{}\xe2\x82"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Some of these texts would also fail as JSON, for instance {} without its bindings.
        // Expecting the encoding message shows that the encoding check comes first.
        EXPECT_EQ(std::get<std::string>(read_config(write("bad.json", bytes))), invalid_data);
    }
    // Valid multi-byte text passes on to the JSON reader.
    std::variant<Config, std::string> result = read_config(
        write("ok.json", "{\"serverBindings\":[{\"basePath\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}]}"));
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<Config>(result).server_bindings[0].base_path,
              "caf\xc3\xa9 \xf0\x9f\x98\x80");
    // A byte-order mark is well-formed UTF-8, so it passes the first check and is refused by the
    // JSON reader, as in SyntaxErrors. An empty file passes it too.
    EXPECT_EQ(std::get<std::string>(read_config(write("bom.json", "\xef\xbb\xbf{}"))),
              R"(Error("expected value", line: 1, column: 1))");
    EXPECT_EQ(std::get<std::string>(read_config(write("empty.json", ""))),
              R"(Error("EOF while parsing a value", line: 1, column: 0))");
}

// The 300 * 1024 = 307200 blanks stand between two members, and debug comes after them. A reader
// that stopped after a first block would lose that key or report an early end of the text.
TEST_F(ConfigFile, ReadsFilesLargerThanOneChunk) {
    std::string padding(300 * 1024, ' ');
    std::string path = write("big.json", "{" + one_binding + "," + padding + "\"debug\":true}");
    std::variant<Config, std::string> result = read_config(path);
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<std::string>(result);
    EXPECT_TRUE(std::get<Config>(result).debug);
}

// load_config ends the process instead of returning an error, so each call runs in a child process
// through EXPECT_EXIT, which checks exit code 2 and matches stderr. The last argument is a regular
// expression, hence the escaped braces and parentheses.
TEST_F(ConfigFile, LoadFailureIsAFatalStop) {
    std::string path = (folder_ / "missing.json").string();
    EXPECT_EXIT(load_config(path), ::testing::ExitedWithCode(2),
                "Missing or invalid configuration file: Os \\{ code: 2, kind: NotFound");
    // The second file exists and is valid JSON but lacks its bindings, which shows that errors of
    // the file system and of the reader end the same way, behind the same opening words.
    std::string bad = write("bad.json", "{}");
    EXPECT_EXIT(
        load_config(bad), ::testing::ExitedWithCode(2),
        "Missing or invalid configuration file: Error\\(\"missing field `serverBindings`\", "
        "line: 1, column: 2\\)");
}

// The slot is shared by the whole process, and a second install replaces what the first one
// stored.
TEST(ConfigSlot, InstalledConfigurationIsReadBack) {
    Config installed = minimal_config();
    // A value other than the default, so that reading back a slot nobody had written would fail
    // the comparison.
    installed.show_server_signature = 3;
    install_config(installed);
    EXPECT_EQ(config(), installed);
    // Puts a default configuration back, so that tests running later in this process do not see
    // the value above.
    install_config(Config{});
    EXPECT_EQ(config(), Config{});
}

}  // namespace
}  // namespace orvane

// The configuration file: its records (bindings, listing cache, log, timeouts,
// open-file cache, and the website keys) with their defaults, and the strict
// JSON reader that fills them. The loaded Config is immutable and shared
// read-only by every task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

// Ordered from quietest to most verbose; the filter compares these values.
enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class LogTimestampPrecision : std::uint8_t { Seconds, Millis, Micros, Nanos };

// A content coding a file may also be stored in, beside it (precompressedEncodings).
enum class ContentCoding : std::uint8_t { Brotli, Zstd, Gzip };

struct LogOutput {
    enum class Kind : std::uint8_t { Stdout, Stderr, File };
    Kind kind = Kind::Stdout;
    std::string path;  // only for File: the text after "file ", verbatim
    bool operator==(const LogOutput&) const = default;
};

struct ServerBinding {
    std::string base_path;                        // basePath
    std::string bind_address = "127.0.0.1:8080";  // bindAddress
    bool operator==(const ServerBinding&) const = default;
};

struct CacheConfig {
    std::uint64_t size = 1000;  // size: maximum number of cached pages
    std::uint64_t ttl = 60;     // ttl: seconds
    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    LogLevel level = LogLevel::Info;
    std::optional<LogTimestampPrecision> timestamp;
    LogOutput output;
    bool operator==(const LoggingConfig&) const = default;
};

// Opt-in limits on slow or silent clients, in seconds; 0 turns one off.
struct TimeoutsConfig {
    std::uint64_t request_head = 0;  // requestHead: from a head's first byte to its end
    std::uint64_t keep_alive = 0;    // keepAlive: waiting for the next request (or body bytes)
    std::uint64_t send = 0;          // send: a response write without progress
    bool operator==(const TimeoutsConfig&) const = default;
};

// The open-file cache: what each worker thread keeps of the files it served
// (open file, length, canonical path, small files' bytes), for as long as
// change notification vouches that nothing on their paths has changed.
struct OpenFileCacheConfig {
    bool enabled = true;           // enabled
    std::uint64_t entries = 1000;  // entries: files kept per worker thread
    std::uint64_t watches = 8192;  // watches: notification watches per worker thread
    std::uint64_t idle = 60;       // idle: seconds an unused entry stays open
    bool operator==(const OpenFileCacheConfig&) const = default;
};

// A header rule: the answers to requests whose path matches get its fields.
// A rule names a path pattern, extensions or both (then both must match).
struct HeaderRule {
    // path: "/" then a glob; "*" matches within a segment, "**" across them
    // ("/**/" also matches "/"). Matched against the decoded request path
    // ("/docs/" for the folder asked for with its slash, "/docs" without).
    std::optional<std::string> path;
    std::vector<std::string> extensions;  // extensions: lower case, without the dot
    // fields: name and value in the order given; checked when read (a token
    // name that is not one the server sets, a value of visible ASCII, space
    // and tab of at most max_rule_field_length bytes).
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const HeaderRule&) const = default;
};

inline constexpr std::size_t max_rule_field_length = 4096;

// Password access: every request must carry the name and password of one of
// users (HTTP Basic authentication, RFC 7617).
struct BasicAuthConfig {
    // realm: what the browser's password prompt names; it reaches the
    // wire, so it is checked when read (visible ASCII and spaces, no '"'
    // or '\\', at most max_realm_length bytes, not empty).
    std::string realm = "Files";
    // users: name -> stored password text (password_hash.hpp), each
    // checked when read; at least one. A name holds no ':' and no control
    // character.
    std::map<std::string, std::string> users;
    bool operator==(const BasicAuthConfig&) const = default;
};

inline constexpr std::size_t max_realm_length = 128;

struct Config {
    std::vector<ServerBinding> server_bindings;               // serverBindings
    bool debug = false;                                       // debug
    std::optional<std::vector<std::string>> directory_index;  // directoryIndex
    bool enable_directory_listing = false;                    // enableDirectoryListing
    CacheConfig cache;                                        // cache
    LoggingConfig log;                                        // log
    bool short_size_units = false;                            // shortSizeUnits
    std::uint8_t show_server_signature = 0;                   // showServerSignature
    bool show_last_modified = false;                          // showLastModified
    // Opt-in keys, read only from the object form of the configuration.
    TimeoutsConfig timeouts;                // timeouts
    std::optional<std::string> access_log;  // accessLog: a file path
    OpenFileCacheConfig open_file_cache;    // openFileCache
    // What hosting a website needs beyond the above, each off by default.
    // These keys are read from the object form only: a file written as an
    // array holds the nine settings above.
    bool send_content_type = false;  // sendContentType
    // contentTypes: extension (lower case, without the dot) -> media type; an
    // empty type removes the extension from the compiled-in table.
    std::map<std::string, std::string> content_types;
    bool answer_head = false;              // answerHead
    bool conditional_requests = false;     // conditionalRequests
    bool redirect_folders = false;         // redirectFolders
    bool index_without_listing = false;    // indexWithoutListing
    bool natural_listing_order = false;    // naturalListingOrder
    bool relative_listing_links = false;   // relativeListingLinks
    std::vector<HeaderRule> header_rules;  // headerRules
    // A file named relative to each binding's base folder: answered 200 for a
    // path that names nothing (fallbackPage), the body of every 404
    // (notFoundPage).
    std::optional<std::string> fallback_page;   // fallbackPage
    std::optional<std::string> not_found_page;  // notFoundPage
    // precompressedEncodings: the codings whose siblings (NAME.br, NAME.zst,
    // NAME.gz) may be sent in place of a file, in the server's order of
    // preference, each at most once; empty: none.
    std::vector<ContentCoding> precompressed_encodings;
    std::optional<BasicAuthConfig> basic_auth;  // basicAuth: absent or null for none
    // gracefulStop: seconds that answers under way may take to finish once
    // TERM or INT asks the server to stop; 0: the stop is not graceful.
    std::uint64_t graceful_stop = 0;

    bool operator==(const Config&) const = default;
};

// One configuration key as the key list of --help shows it.
struct ConfigKeyHelp {
    std::string key;  // the path of the key: "debug", "cache.ttl", "serverBindings[].basePath"
    std::string_view type;
    std::string_view default_text;
};
// Every key the reader accepts, in the order of the records' fields, taken
// from the reader's own field tables (a key is added there, with its type and
// default, and appears here).
std::vector<ConfigKeyHelp> config_keys();

// Display names "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);
// Debug names "Seconds", "Millis", "Micros", "Nanos".
std::string_view precision_name(LogTimestampPrecision precision);
// The coding's name in the configuration and in HTTP: "br", "zstd", "gzip".
std::string_view coding_name(ContentCoding coding);

// Parses the text of a configuration file. On failure the result holds the
// error in its debug form, for example
//   Error("missing field `serverBindings`", line: 1, column: 2)
// Never throws, never recurses without bound.
std::variant<Config, std::string> parse_config(std::string_view text);

// Reads and parses a configuration file (a relative name is resolved against
// the working directory). File errors are given in the operating-system debug
// form, e.g. Os { code: 2, kind: NotFound, message: "No such file or directory" },
// or as Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }.
std::variant<Config, std::string> read_config(const std::string& file_name);

// read_config, or a fatal stop "Missing or invalid configuration file: {error}".
Config load_config(const std::string& file_name);

// The process-wide configuration, filled once by start-up before any task runs.
const Config& config();
void install_config(Config config);

}  // namespace orvane

#include "core/config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/fatal.hpp"
#include "core/json_reader.hpp"
#include "core/os_error.hpp"
#include "core/password_hash.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "text/ascii.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

// The configuration is read straight from the text onto the records: each
// record is a table of its fields, each field names the reader of its value.
// Records accept the two forms serde's derived readers accept (an object by
// key, or an array in declaration order), with the same messages.

namespace orvane {

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return "OFF";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "OFF";
}

std::string_view precision_name(LogTimestampPrecision precision) {
    switch (precision) {
        case LogTimestampPrecision::Seconds: return "Seconds";
        case LogTimestampPrecision::Millis: return "Millis";
        case LogTimestampPrecision::Micros: return "Micros";
        case LogTimestampPrecision::Nanos: return "Nanos";
    }
    return "Millis";
}

std::string_view coding_name(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Brotli: return "br";
        case ContentCoding::Zstd: return "zstd";
        case ContentCoding::Gzip: return "gzip";
    }
    return "gzip";
}

namespace {

using json::AnyValue;
using json::Reader;

// How one record field is read, what happens when it is left out, and how
// the key list of --help shows it.
template <class Record>
struct FieldSpec {
    std::string_view key;
    std::string_view type;          // shown by --help; empty: shown through its nested keys only
    std::string_view default_text;  // shown by --help
    bool (*read)(Reader&, Record&);
    bool required_in_object;  // absent key: "missing field"
    bool default_in_array;    // left off an array: default, else "invalid length"
    // The keys of a record nested in this field, named below key.
    void (*nested_keys)(const std::string& key, std::vector<ConfigKeyHelp>& out) = nullptr;
};

template <class Record>
struct RecordLayout {
    std::string_view expecting;        // "struct Config"
    std::string_view array_expecting;  // "struct Config with 9 elements"
    std::span<const FieldSpec<Record>> fields;
    // The array form holds the first this many fields; the opt-in keys that
    // follow are read only by name.
    std::size_t array_fields = fields.size();
};

template <class Record>
void describe_keys(const RecordLayout<Record>& layout, const std::string& prefix,
                   std::vector<ConfigKeyHelp>& out) {
    for (const FieldSpec<Record>& field : layout.fields) {
        std::string key = prefix + std::string(field.key);
        if (!field.type.empty()) out.push_back({key, field.type, field.default_text});
        if (field.nested_keys != nullptr) field.nested_keys(key, out);
    }
}

template <class Record>
bool read_record_object(Reader& reader, Record& record, const RecordLayout<Record>& layout) {
    std::vector<bool> seen(layout.fields.size());
    bool first = true;
    std::string key;
    for (;;) {
        bool ended = false;
        if (!reader.next_key(first, key, ended)) return false;
        if (ended) break;
        std::size_t field = 0;
        while (field < layout.fields.size() && layout.fields[field].key != key) ++field;
        if (field == layout.fields.size()) {
            if (!reader.parse_object_colon() || !reader.ignore_value()) return false;
            continue;
        }
        if (seen[field]) return reader.fail_custom("duplicate field `" + key + "`");
        seen[field] = true;
        if (!reader.parse_object_colon() || !layout.fields[field].read(reader, record))
            return false;
    }
    for (std::size_t field = 0; field < layout.fields.size(); ++field) {
        if (!seen[field] && layout.fields[field].required_in_object) {
            return reader.fail_custom("missing field `" + std::string(layout.fields[field].key) +
                                      "`");
        }
    }
    return true;
}

template <class Record>
bool read_record_array(Reader& reader, Record& record, const RecordLayout<Record>& layout) {
    bool first = true;
    bool present = true;
    for (std::size_t field = 0; field < layout.array_fields; ++field) {
        if (present && !reader.next_element(first, present)) return false;
        if (present) {
            if (!layout.fields[field].read(reader, record)) return false;
        } else if (!layout.fields[field].default_in_array) {
            return reader.fail_custom("invalid length " + std::to_string(field) + ", expected " +
                                      std::string(layout.array_expecting));
        }
    }
    return true;
}

// A record written as an object or as an array of its fields in order.
template <class Record>
bool read_record(Reader& reader, Record& record, const RecordLayout<Record>& layout) {
    std::optional<unsigned char> c = reader.peek_value();
    if (!c) return false;
    if (*c != '[' && *c != '{') return reader.invalid_type_at_peek(layout.expecting);
    bool is_array = *c == '[';
    if (!reader.open_nested()) return false;
    bool ok = is_array ? read_record_array(reader, record, layout)
                       : read_record_object(reader, record, layout);
    return reader.close_nested(ok, is_array);
}

// --- the records: binding, cache, log, timeouts, open-file cache, and the
// configuration that holds them ---

constexpr FieldSpec<ServerBinding> binding_fields[] = {
    {"basePath", "string: a folder", "required",
     [](Reader& r, ServerBinding& b) { return r.read_string(b.base_path); }, true, false},
    {"bindAddress", "string: address:port", "\"127.0.0.1:8080\"",
     [](Reader& r, ServerBinding& b) { return r.read_string(b.bind_address); }, false, true},
};
constexpr RecordLayout<ServerBinding> binding_spec{
    "struct ServerBinding", "struct ServerBinding with 2 elements", binding_fields};

constexpr FieldSpec<CacheConfig> cache_fields[] = {
    {"size", "integer: pages", "1000",
     [](Reader& r, CacheConfig& c) {
         return r.read_unsigned(c.size, std::numeric_limits<std::uint64_t>::max(), "usize");
     },
     false, true},
    {"ttl", "integer: seconds", "60",
     [](Reader& r, CacheConfig& c) {
         return r.read_unsigned(c.ttl, std::numeric_limits<std::uint64_t>::max(), "u64");
     },
     false, true},
};
constexpr RecordLayout<CacheConfig> cache_spec{"struct CacheConfig",
                                               "struct CacheConfig with 2 elements", cache_fields};

std::optional<LogTimestampPrecision> precision_named(std::string_view text, bool& known) {
    struct Name {
        std::string_view text;
        std::optional<LogTimestampPrecision> precision;
    };
    static constexpr Name names[] = {
        {"s", LogTimestampPrecision::Seconds},
        {"seconds", LogTimestampPrecision::Seconds},
        {"m", LogTimestampPrecision::Millis},
        {"ms", LogTimestampPrecision::Millis},
        {"millis", LogTimestampPrecision::Millis},
        {"milliseconds", LogTimestampPrecision::Millis},
        {"\u00b5", LogTimestampPrecision::Micros},
        {"\u00b5s", LogTimestampPrecision::Micros},
        {"micros", LogTimestampPrecision::Micros},
        {"microseconds", LogTimestampPrecision::Micros},
        {"n", LogTimestampPrecision::Nanos},
        {"ns", LogTimestampPrecision::Nanos},
        {"nanos", LogTimestampPrecision::Nanos},
        {"nanoseconds", LogTimestampPrecision::Nanos},
        {"none", std::nullopt},
    };
    for (const Name& name : names) {
        if (name.text == text) {
            known = true;
            return name.precision;
        }
    }
    known = false;
    return std::nullopt;
}

// timestamp: a string names a precision (or "none"); any other value is ignored.
bool read_timestamp(Reader& reader, LoggingConfig& log) {
    AnyValue value;
    if (!reader.read_any(value, false)) return false;
    log.timestamp.reset();
    if (value.kind != AnyValue::Kind::String) return true;
    bool known = false;
    log.timestamp = precision_named(value.text, known);
    if (!known) return reader.fail_custom("invalid timestamp precision: " + value.text);
    return true;
}

// output: "stdout" or "stderr" in any case, or "file " and a path; any value
// that is not a string means standard output.
bool read_output(Reader& reader, LoggingConfig& log) {
    AnyValue value;
    if (!reader.read_any(value, false)) return false;
    log.output = LogOutput{};
    if (value.kind != AnyValue::Kind::String) return true;
    const std::string& text = value.text;
    if (equals_ignoring_ascii_case(text, "stdout")) return true;
    if (equals_ignoring_ascii_case(text, "stderr")) {
        log.output.kind = LogOutput::Kind::Stderr;
        return true;
    }
    if (text.size() < 5 || text.compare(0, 5, "file ") != 0) {
        return reader.fail_custom(
            "Invalid logOutput value: \"" + text +
            "\". If you want to log to a file, prefix the path with \"file \".");
    }
    if (text.size() == 5) return reader.fail_custom("Log output file path is empty");
    log.output.kind = LogOutput::Kind::File;
    log.output.path = text.substr(5);
    return true;
}

// level: a string naming a level in any case, or a one-key object whose key
// names it and whose value is null (the tagged form of an enum's variant).
bool read_level(Reader& reader, LogLevel& out) {
    return reader.read_unit_variant("log level filter", [&](const std::string& text) {
        for (int value = 0; value <= static_cast<int>(LogLevel::Trace); ++value) {
            auto level = static_cast<LogLevel>(value);
            if (equals_ignoring_ascii_case(text, level_name(level))) {
                out = level;
                return true;
            }
        }
        return reader.fail_here(
            "unknown variant `" + text +
            "`, expected one of `OFF`, `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`");
    });
}

constexpr FieldSpec<LoggingConfig> logging_fields[] = {
    {"level", "off|error|warn|info|debug|trace", "\"info\"",
     [](Reader& r, LoggingConfig& l) { return read_level(r, l.level); }, false, true},
    {"timestamp", "s|ms|\u00b5s|ns|none", "milliseconds", read_timestamp, false, true},
    // In the array form the destination has no default.
    {"output", "stdout|stderr|\"file PATH\"", "\"stdout\"", read_output, false, false},
};
constexpr RecordLayout<LoggingConfig> logging_spec{
    "struct LoggingConfig", "struct LoggingConfig with 3 elements", logging_fields};

// directoryIndex: an array of strings; any other value leaves it absent.
bool read_directory_index(Reader& reader, Config& config) {
    AnyValue value;
    if (!reader.read_any(value, true)) return false;
    config.directory_index.reset();
    if (value.kind == AnyValue::Kind::Array && value.all_strings) {
        config.directory_index = std::move(value.strings);
    }
    return true;
}

// A media type as a header value carries it: visible ASCII with single
// spaces inside (parameters such as "; charset=utf-8"), nothing else, so no
// configured type can end a field or split a response.
bool is_media_type_text(std::string_view text) {
    if (text.starts_with(' ') || text.ends_with(' ')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// The longest media type a configuration may give: more than any registered
// type with a charset parameter needs, and a bound on what each answer carries.
constexpr std::size_t max_media_type_length = 256;

// An extension as the tables keep it: lower case, without a leading dot.
void normalise_extension(std::string& extension) {
    if (extension.starts_with('.')) extension.erase(0, 1);
    make_ascii_lower(extension);
}

// A JSON array read element by element: read_element reads one at the
// reader's position and returns false, having failed, when it cannot.
template <class ReadElement>
bool read_sequence(Reader& reader, ReadElement read_element) {
    std::optional<unsigned char> c = reader.peek_value();
    if (!c) return false;
    if (*c != '[') return reader.invalid_type_at_peek("a sequence");
    if (!reader.open_nested()) return false;
    bool ok = true;
    bool first = true;
    for (;;) {
        bool present = false;
        if (!reader.next_element(first, present)) {
            ok = false;
            break;
        }
        if (!present) break;
        if (!read_element()) {
            ok = false;
            break;
        }
    }
    return reader.close_nested(ok, true);
}

// A JSON object of string values read entry by entry: take_entry is given
// each key and value and returns false, having failed, to stop.
template <class TakeEntry>
bool read_string_map(Reader& reader, TakeEntry take_entry) {
    std::optional<unsigned char> c = reader.peek_value();
    if (!c) return false;
    if (*c != '{') return reader.invalid_type_at_peek("a map");
    if (!reader.open_nested()) return false;
    bool ok = true;
    bool first = true;
    std::string key;
    std::string value;
    for (;;) {
        bool ended = false;
        if (!reader.next_key(first, key, ended)) {
            ok = false;
            break;
        }
        if (ended) break;
        if (!reader.parse_object_colon() || !reader.read_string(value) || !take_entry(key, value)) {
            ok = false;
            break;
        }
    }
    return reader.close_nested(ok, false);
}

// contentTypes: an object mapping extensions to media types, read as a map of
// strings (a later key replaces an earlier one). Extensions are kept in lower
// case without a leading dot; an empty type stays empty (it removes the
// extension from the compiled-in table).
bool read_content_types(Reader& reader, Config& config) {
    config.content_types.clear();
    return read_string_map(reader, [&](std::string extension, const std::string& type) {
        if (!is_media_type_text(type)) {
            return reader.fail_custom("invalid value: " + json::found_string(type) +
                                      ", expected a media type");
        }
        if (type.size() > max_media_type_length) {
            return reader.fail_custom("invalid value: " + json::found_string(type) +
                                      ", expected a media type of at most " +
                                      std::to_string(max_media_type_length) + " bytes");
        }
        normalise_extension(extension);
        config.content_types[extension] = type;
        return true;
    });
}

// --- header rules ---

// A list of strings, each kept in lower case without a leading dot.
bool read_extensions(Reader& reader, HeaderRule& rule) {
    std::optional<unsigned char> c = reader.peek_value();
    if (!c) return false;
    if (*c != '[') return reader.invalid_type_at_peek("a sequence");
    AnyValue value;
    if (!reader.read_any(value, true)) return false;
    if (!value.all_strings) return reader.fail_here("invalid type: expected a sequence of strings");
    rule.extensions.clear();
    for (std::string& extension : value.strings) {
        normalise_extension(extension);
        rule.extensions.push_back(std::move(extension));
    }
    return true;
}

// fields: an object of names and string values, kept in their order; a
// later name equal to an earlier one but for case replaces it. They are
// checked once the rule is read (header_rule_problem).
bool read_rule_fields(Reader& reader, HeaderRule& rule) {
    rule.fields.clear();
    return read_string_map(reader, [&](const std::string& name, const std::string& value) {
        auto same = std::find_if(rule.fields.begin(), rule.fields.end(), [&](const auto& field) {
            return equals_ignoring_ascii_case(field.first, name);
        });
        if (same != rule.fields.end()) rule.fields.erase(same);
        rule.fields.emplace_back(name, value);
        return true;
    });
}

constexpr FieldSpec<HeaderRule> header_rule_fields[] = {
    {"path", "string: \"/\" and a glob (*, **)", "none",
     [](Reader& r, HeaderRule& h) {
         h.path.emplace();
         return r.read_string(*h.path);
     },
     false, true},
    {"extensions", "array of extensions", "[]", read_extensions, false, true},
    {"fields", "map: name -> value", "{}", read_rule_fields, false, true},
};
constexpr RecordLayout<HeaderRule> header_rule_spec{
    "struct HeaderRule", "struct HeaderRule with 3 elements", header_rule_fields};

// RFC 9110 section 5.6.2: a field name is a token.
bool is_token(std::string_view text) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               specials.find(c) != std::string_view::npos;
    });
}

// A field value that cannot end its line or the head: visible ASCII, space
// and tab, neither first nor last (RFC 9110 section 5.5).
bool is_field_value(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!text.empty() && (blank(text.front()) || blank(text.back()))) return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return blank(c) || (c > ' ' && c <= '~'); });
}

// The fields the server sets itself, by framing or by its own keys: a rule
// giving one could contradict the answer it is added to.
bool is_owned_field(std::string_view name) {
    constexpr std::string_view owned[] = {"content-length", "content-range", "transfer-encoding",
                                          "connection",     "date",          "etag",
                                          "last-modified",  "content-type",  "content-encoding"};
    return std::any_of(std::begin(owned), std::end(owned), [&](std::string_view field) {
        return equals_ignoring_ascii_case(field, name);
    });
}

// What is wrong with a rule as read, or nothing.
std::optional<std::string> header_rule_problem(const HeaderRule& rule) {
    if (!rule.path && rule.extensions.empty()) return "needs a `path` or `extensions`";
    if (rule.path && !rule.path->starts_with('/'))
        return "path " + json::found_string(*rule.path) + " does not start with \"/\"";
    for (const std::string& extension : rule.extensions) {
        if (extension.empty() || extension.find('/') != std::string::npos)
            return "invalid extension " + json::found_string(extension);
    }
    for (const auto& [name, value] : rule.fields) {
        const std::string field = "field " + json::found_string(name);
        if (!is_token(name)) return field + ": the name is not a token";
        if (is_owned_field(name)) return field + ": the server sets this field itself";
        if (value.size() > max_rule_field_length) {
            return field + ": the value is longer than " + std::to_string(max_rule_field_length) +
                   " bytes";
        }
        if (!is_field_value(value)) {
            return field +
                   ": the value holds a character other than visible ASCII, space and tab, or "
                   "starts or ends with a blank";
        }
    }
    return std::nullopt;
}

// headerRules: an array of rules, each checked as it is read; a rule that
// fails names its place in the array and the field.
bool read_header_rules(Reader& reader, std::vector<HeaderRule>& out) {
    out.clear();
    return read_sequence(reader, [&] {
        HeaderRule rule;
        if (!read_record(reader, rule, header_rule_spec)) return false;
        if (auto problem = header_rule_problem(rule)) {
            return reader.fail_here("invalid header rule headerRules[" +
                                    std::to_string(out.size()) + "]: " + *problem);
        }
        out.push_back(std::move(rule));
        return true;
    });
}

bool read_bindings(Reader& reader, std::vector<ServerBinding>& out) {
    out.clear();
    return read_sequence(reader, [&] {
        ServerBinding binding;
        if (!read_record(reader, binding, binding_spec)) return false;
        out.push_back(std::move(binding));
        return true;
    });
}

// The most the opt-in numbers may be. A timeout becomes a deadline of now
// plus that many seconds on a clock counting nanoseconds in 64 bits (about
// 292 years), so a year keeps every deadline far inside its range; a count
// of kept files or watches beyond a million per worker is a mistake, not a
// setting. --help, the manual and the README name these values.
constexpr std::uint64_t max_timeout_seconds = 31536000;  // 365 days
constexpr std::uint64_t max_open_file_cache_count = 1000000;
// A kept file closed after a day unused at the latest.
constexpr std::uint64_t max_idle_seconds = 86400;
// An hour is longer than any service manager or container runtime waits
// between its stop request and its kill.
constexpr std::uint64_t max_graceful_stop_seconds = 3600;

// An integer of at most max units: a larger one is "invalid value",
// expected "at most {max} {unit}"; every other problem reads as for a u64.
bool read_at_most(Reader& reader, std::uint64_t& out, std::uint64_t max, std::string_view unit) {
    std::uint64_t value = 0;
    if (!reader.read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64")) {
        return false;
    }
    if (value > max) {
        return reader.fail_here("invalid value: integer `" + std::to_string(value) +
                                "`, expected at most " + std::to_string(max) + " " +
                                std::string(unit));
    }
    out = value;
    return true;
}

bool read_timeout(Reader& reader, std::uint64_t& out) {
    return read_at_most(reader, out, max_timeout_seconds, "seconds");
}

constexpr FieldSpec<TimeoutsConfig> timeouts_fields[] = {
    {"requestHead", "seconds 0-31536000, 0 off", "0",
     [](Reader& r, TimeoutsConfig& t) { return read_timeout(r, t.request_head); }, false, true},
    {"keepAlive", "seconds 0-31536000, 0 off", "0",
     [](Reader& r, TimeoutsConfig& t) { return read_timeout(r, t.keep_alive); }, false, true},
    {"send", "seconds 0-31536000, 0 off", "0",
     [](Reader& r, TimeoutsConfig& t) { return read_timeout(r, t.send); }, false, true},
};
constexpr RecordLayout<TimeoutsConfig> timeouts_spec{
    "struct TimeoutsConfig", "struct TimeoutsConfig with 3 elements", timeouts_fields};

constexpr FieldSpec<OpenFileCacheConfig> open_file_cache_fields[] = {
    {"enabled", "boolean", "true",
     [](Reader& r, OpenFileCacheConfig& o) { return r.read_bool(o.enabled); }, false, true},
    {"entries", "integer 0-1000000: per worker", "1000",
     [](Reader& r, OpenFileCacheConfig& o) {
         return read_at_most(r, o.entries, max_open_file_cache_count, "entries");
     },
     false, true},
    {"watches", "integer 0-1000000: per worker", "8192",
     [](Reader& r, OpenFileCacheConfig& o) {
         return read_at_most(r, o.watches, max_open_file_cache_count, "watches");
     },
     false, true},
    {"idle", "seconds 0-86400 unused", "60",
     [](Reader& r, OpenFileCacheConfig& o) {
         return read_at_most(r, o.idle, max_idle_seconds, "seconds");
     },
     false, true},
};
constexpr RecordLayout<OpenFileCacheConfig> open_file_cache_spec{
    "struct OpenFileCacheConfig", "struct OpenFileCacheConfig with 4 elements",
    open_file_cache_fields};

// An optional value: null for none, else what read_value reads into it.
template <class T, class ReadValue>
bool read_optional(Reader& reader, std::optional<T>& out, ReadValue read_value) {
    std::optional<unsigned char> c = reader.peek_value();
    if (!c) return false;
    if (*c == 'n') {
        AnyValue ignored;
        if (!reader.read_any(ignored, false)) return false;
        out.reset();
        return true;
    }
    out.emplace();
    return read_value(*out);
}

// An optional text: a string, or null for none.
bool read_optional_string(Reader& reader, std::optional<std::string>& out) {
    return read_optional(reader, out, [&](std::string& text) { return reader.read_string(text); });
}

// A page's name: a file path relative to each base folder (joined to a
// folder, it stays below it), not empty and without a NUL; or null for none.
bool read_page_path(Reader& reader, std::optional<std::string>& out) {
    if (!read_optional_string(reader, out)) return false;
    if (!out) return true;
    std::string joined;
    platform::join(joined, "base", *out);
    const bool relative = !out->empty() && out->find('\0') == std::string::npos &&
                          joined.size() == 5 + out->size() && joined.starts_with("base") &&
                          platform::is_separator(joined[4]);
    if (relative) return true;
    return reader.fail_here("invalid value: " + json::found_string(*out) +
                            ", expected a file path relative to the base folder");
}

// precompressedEncodings: an array of coding names, each named at most once.
bool read_precompressed_encodings(Reader& reader, Config& config) {
    std::vector<ContentCoding>& chosen = config.precompressed_encodings;
    chosen.clear();
    std::string name;
    return read_sequence(reader, [&] {
        if (!reader.read_string(name)) return false;
        constexpr ContentCoding codings[] = {ContentCoding::Brotli, ContentCoding::Zstd,
                                             ContentCoding::Gzip};
        const auto* coding =
            std::find_if(std::begin(codings), std::end(codings),
                         [&](ContentCoding each) { return coding_name(each) == name; });
        if (coding == std::end(codings)) {
            return reader.fail_here("unknown variant `" + name +
                                    "`, expected one of `br`, `zstd`, `gzip`");
        }
        if (std::find(chosen.begin(), chosen.end(), *coding) != chosen.end())
            return reader.fail_here("duplicate encoding `" + name + "`");
        chosen.push_back(*coding);
        return true;
    });
}

// --- password access ---

// The realm is written inside a quoted string of a field value: visible
// ASCII and spaces without the quote and backslash that would end or escape
// it (RFC 9110 section 5.6.4).
bool is_realm_text(std::string_view text) {
    return !text.empty() && text.size() <= max_realm_length &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; });
}

// A Basic user-id may hold no colon (RFC 7617 section 2); control
// characters could not be typed and would reach the log.
bool is_user_name(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == ':' || byte < 0x20 || byte == 0x7f;
    });
}

// Each stored text must be a hash; the message names the user and never
// the text, which may be a password written in the clear.
bool read_basic_auth_users(Reader& reader, BasicAuthConfig& auth) {
    auth.users.clear();
    bool read = read_string_map(reader, [&](const std::string& name, const std::string& stored) {
        std::string user;
        append_debug_quoted(user, name);
        if (!is_user_name(name)) {
            return reader.fail_custom("basicAuth user " + user +
                                      ": a user name is not empty and holds no ':' and no "
                                      "control character");
        }
        const StoredPassword password = read_stored_password(stored);
        if (password.kind == StoredPasswordKind::NotAHash) {
            return reader.fail_custom(
                "basicAuth user " + user +
                ": the password is not stored as a hash (a password is never written in the "
                "configuration; store the text that orvane_http --hash-password prints)");
        }
        if (password.kind == StoredPasswordKind::Malformed) {
            return reader.fail_custom("basicAuth user " + user + ": malformed password hash: " +
                                      std::string(password.problem));
        }
        auth.users[name] = stored;
        return true;
    });
    if (read && auth.users.empty()) return reader.fail_here("basicAuth needs at least one user");
    return read;
}

constexpr FieldSpec<BasicAuthConfig> basic_auth_fields[] = {
    {"realm", "string: <= 128 visible ASCII", "\"Files\"",
     [](Reader& r, BasicAuthConfig& a) {
         if (!r.read_string(a.realm)) return false;
         if (is_realm_text(a.realm)) return true;
         return r.fail_here(
             "invalid basicAuth realm: expected 1 to 128 visible ASCII characters or spaces, "
             "without '\"' and '\\'");
     },
     false, true},
    {"users", "map: user -> hash text", "required", read_basic_auth_users, true, false},
};
constexpr RecordLayout<BasicAuthConfig> basic_auth_spec{
    "struct BasicAuthConfig", "struct BasicAuthConfig with 2 elements", basic_auth_fields};

// basicAuth: a record, or null for none.
bool read_basic_auth(Reader& reader, std::optional<BasicAuthConfig>& out) {
    return read_optional(reader, out, [&](BasicAuthConfig& auth) {
        return read_record(reader, auth, basic_auth_spec);
    });
}

constexpr FieldSpec<Config> config_fields[] = {
    {"serverBindings", "array of bindings", "required",
     [](Reader& r, Config& c) { return read_bindings(r, c.server_bindings); }, true, false,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(binding_spec, key + "[].", out);
     }},
    {"debug", "boolean", "false", [](Reader& r, Config& c) { return r.read_bool(c.debug); }, false,
     true},
    {"directoryIndex", "array of file names", "none", read_directory_index, false, true},
    {"enableDirectoryListing", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.enable_directory_listing); }, false, true},
    {"cache", "", "", [](Reader& r, Config& c) { return read_record(r, c.cache, cache_spec); },
     false, true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(cache_spec, key + ".", out);
     }},
    {"log", "", "", [](Reader& r, Config& c) { return read_record(r, c.log, logging_spec); }, false,
     true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(logging_spec, key + ".", out);
     }},
    {"shortSizeUnits", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.short_size_units); }, false, true},
    {"showServerSignature", "integer 0-255", "0",
     [](Reader& r, Config& c) {
         std::uint64_t value = 0;
         if (!r.read_unsigned(value, 255, "u8")) return false;
         c.show_server_signature = static_cast<std::uint8_t>(value);
         return true;
     },
     false, true},
    {"showLastModified", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.show_last_modified); }, false, true},
    // Opt-in keys (object form only).
    {"timeouts", "", "",
     [](Reader& r, Config& c) { return read_record(r, c.timeouts, timeouts_spec); }, false, true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(timeouts_spec, key + ".", out);
     }},
    {"accessLog", "string: a file, or null", "none",
     [](Reader& r, Config& c) { return read_optional_string(r, c.access_log); }, false, true},
    {"openFileCache", "", "",
     [](Reader& r, Config& c) { return read_record(r, c.open_file_cache, open_file_cache_spec); },
     false, true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(open_file_cache_spec, key + ".", out);
     }},
    // Website keys: object form only, each off by default.
    {"sendContentType", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.send_content_type); }, false, true},
    {"contentTypes", "map: ext -> type (<= 256 bytes)", "{}", read_content_types, false, true},
    {"answerHead", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.answer_head); }, false, true},
    {"conditionalRequests", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.conditional_requests); }, false, true},
    {"redirectFolders", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.redirect_folders); }, false, true},
    {"indexWithoutListing", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.index_without_listing); }, false, true},
    {"naturalListingOrder", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.natural_listing_order); }, false, true},
    {"relativeListingLinks", "boolean", "false",
     [](Reader& r, Config& c) { return r.read_bool(c.relative_listing_links); }, false, true},
    {"headerRules", "array of rules", "[]",
     [](Reader& r, Config& c) { return read_header_rules(r, c.header_rules); }, false, true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         describe_keys(header_rule_spec, key + "[].", out);
     }},
    {"fallbackPage", "string: file in basePath|null", "none",
     [](Reader& r, Config& c) { return read_page_path(r, c.fallback_page); }, false, true},
    {"notFoundPage", "string: file in basePath|null", "none",
     [](Reader& r, Config& c) { return read_page_path(r, c.not_found_page); }, false, true},
    {"precompressedEncodings", "array of \"br\"|\"zstd\"|\"gzip\"", "[]",
     read_precompressed_encodings, false, true},
    {"basicAuth", "", "", [](Reader& r, Config& c) { return read_basic_auth(r, c.basic_auth); },
     false, true,
     [](const std::string& key, std::vector<ConfigKeyHelp>& out) {
         out.push_back({key, "object, or null", "none"});
         describe_keys(basic_auth_spec, key + ".", out);
     }},
    {"gracefulStop", "seconds 0-3600, 0 off", "0",
     [](Reader& r, Config& c) {
         return read_at_most(r, c.graceful_stop, max_graceful_stop_seconds, "seconds");
     },
     false, true},
};
constexpr RecordLayout<Config> config_spec{"struct Config", "struct Config with 9 elements",
                                           config_fields, 9};

bool read_document(Reader& reader, Config& config) {
    return read_record(reader, config, config_spec) && reader.end_of_text();
}

Config& config_slot() {
    static Config slot;
    return slot;
}

}  // namespace

std::vector<ConfigKeyHelp> config_keys() {
    std::vector<ConfigKeyHelp> keys;
    describe_keys(config_spec, "", keys);
    return keys;
}

std::variant<Config, std::string> parse_config(std::string_view text) {
    json::Reader reader(text);
    Config config;
    if (!read_document(reader, config)) return json::debug_form(reader.failure());
    return config;
}

std::variant<Config, std::string> read_config(const std::string& file_name) {
    platform::Result<platform::File> opened = platform::open_for_reading(file_name);
    if (!opened) return os_error_debug(opened.error);
    std::string text;
    std::uint64_t offset = 0;
    for (;;) {
        constexpr std::size_t chunk = 64 * 1024;
        std::size_t used = text.size();
        text.resize(used + chunk);
        platform::Result<std::size_t> got =
            platform::read_at(opened.value.get(), text.data() + used, chunk, offset);
        if (!got) return os_error_debug(got.error);
        text.resize(used + got.value);
        if (got.value == 0) break;
        offset += got.value;
    }
    if (!is_valid_utf8(text)) {
        return std::string(
            R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");
    }
    return parse_config(text);
}

Config load_config(const std::string& file_name) {
    std::variant<Config, std::string> result = read_config(file_name);
    if (auto* error = std::get_if<std::string>(&result)) {
        fatal_stop("Missing or invalid configuration file: " + *error);
    }
    return std::move(std::get<Config>(result));
}

const Config& config() {
    return config_slot();
}

void install_config(Config config) {
    config_slot() = std::move(config);
}

}  // namespace orvane

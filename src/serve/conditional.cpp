#include "serve/conditional.hpp"

#include <charconv>
#include <optional>

#include "http/http_date.hpp"

namespace orvane {

namespace {

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

char* put_hex(char* out, std::uint64_t value) {
    return std::to_chars(out, out + 16, value, 16).ptr;
}

}  // namespace

Validators validators_of(const platform::FileInfo& info, std::int64_t now) {
    Validators out;
    out.last_modified = info.modified_seconds < now ? info.modified_seconds : now;
    format_http_date(out.last_modified, out.last_modified_text);
    // Nanoseconds since 1970, modulo 2^64 for times far from it: the tag only
    // has to change when the time does.
    const std::uint64_t modified =
        static_cast<std::uint64_t>(info.modified_seconds) * 1000000000u + info.modified_nanoseconds;
    char* end = out.etag_text;
    *end++ = '"';
    end = put_hex(end, info.length);
    *end++ = '-';
    end = put_hex(end, modified);
    *end++ = '-';
    end = put_hex(end, info.device);
    *end++ = '-';
    end = put_hex(end, info.identity);
    *end++ = '"';
    out.etag_size = static_cast<std::uint8_t>(end - out.etag_text);
    return out;
}

namespace {

enum class Comparison { Weak, Strong };

// Whether a list of entity tags (or "*") holds one that matches etag, a
// strong tag, by the comparison of RFC 9110 section 8.8.3.2.
bool list_matches(std::string_view list, std::string_view etag, Comparison comparison) {
    list = trim_spaces(list);
    if (list == "*") return true;
    for (;;) {
        while (!list.empty() &&
               (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) {
            list.remove_prefix(1);
        }
        if (list.empty()) return false;
        const bool weak = list.starts_with("W/");
        if (weak) list.remove_prefix(2);
        // A list that is not made of entity tags matches nothing from here on.
        if (!list.starts_with('"')) return false;
        const std::size_t close = list.find('"', 1);
        if (close == std::string_view::npos) return false;
        if ((!weak || comparison == Comparison::Weak) && list.substr(0, close + 1) == etag) {
            return true;
        }
        list = trim_spaces(list.substr(close + 1));
        if (!list.empty() && list.front() != ',') return false;
    }
}

// The field's one HTTP-date, or nothing for a field that is absent or is not
// exactly one valid date (such a field is ignored).
std::optional<std::int64_t> date_of(const std::optional<std::string_view>& field,
                                    std::int64_t now) {
    if (!field) return std::nullopt;
    return parse_http_date(*field, now);
}

}  // namespace

bool none_match_list_matches(std::string_view list, std::string_view etag) {
    return list_matches(list, etag, Comparison::Weak);
}

bool match_list_matches(std::string_view list, std::string_view etag) {
    return list_matches(list, etag, Comparison::Strong);
}

Precondition evaluate_preconditions(const RequestHead& request, const Validators& validators,
                                    std::int64_t now) {
    // RFC 9110 section 13.2.2: the preconditions that can fail the request
    // come first, and If-Unmodified-Since is ignored when If-Match is present.
    if (request.if_match) {
        if (!match_list_matches(*request.if_match, validators.etag())) return Precondition::Failed;
    } else if (auto since = date_of(request.if_unmodified_since, now)) {
        if (validators.last_modified > *since) return Precondition::Failed;
    }
    // If-None-Match takes precedence: with it, If-Modified-Since is ignored.
    if (request.if_none_match) {
        return none_match_list_matches(*request.if_none_match, validators.etag())
                   ? Precondition::NotModified
                   : Precondition::Proceed;
    }
    if (auto since = date_of(request.if_modified_since, now)) {
        if (validators.last_modified <= *since) return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

Precondition evaluate_tag_preconditions(const RequestHead& request, std::string_view etag) {
    if (request.if_match && !match_list_matches(*request.if_match, etag))
        return Precondition::Failed;
    if (request.if_none_match && none_match_list_matches(*request.if_none_match, etag))
        return Precondition::NotModified;
    return Precondition::Proceed;
}

bool if_range_holds(const RequestHead& request, const Validators& validators, std::int64_t now) {
    if (!request.if_range) return true;
    const std::string_view value = trim_spaces(*request.if_range);
    // An entity tag is told from a date by its opening quote; a weak tag
    // never matches, as If-Range compares strongly.
    if (value.starts_with('"')) return value == validators.etag();
    if (value.starts_with("W/")) return false;
    auto date = parse_http_date(value, now);
    return date && *date == validators.last_modified;
}

}  // namespace orvane

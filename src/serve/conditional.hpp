// Validators of a file answer and the conditional request fields that test
// them (RFC 9110 section 13). The entity tag is strong, made from the file's
// length, its modification time in nanoseconds and its identity (device and
// inode), so a file replaced or rewritten gets a new one. Last-Modified is
// the modification time in whole seconds, never later than now. Pure
// functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "platform/platform.hpp"

namespace orvane {

struct Validators {
    std::int64_t last_modified = 0;  // seconds since 1970
    char last_modified_text[29] = {};
    char etag_text[72] = {};  // with its double quotes
    std::uint8_t etag_size = 0;

    std::string_view last_modified_value() const { return {last_modified_text, 29}; }
    std::string_view etag() const { return {etag_text, etag_size}; }
};

// now: the wall clock in seconds, which a modification time in the future is
// replaced by (RFC 9110 section 8.8.2.1).
Validators validators_of(const platform::FileInfo& info, std::int64_t now);

enum class Precondition { Proceed, NotModified, Failed };

// The conditional fields in the order of RFC 9110 section 13.2.2: If-Match
// (strong comparison; "*" matches) false, or else, without If-Match,
// If-Unmodified-Since (ignored unless it holds exactly one valid HTTP-date)
// earlier than Last-Modified: Failed (412). Then If-None-Match (weak
// comparison; "*" matches), or, when that field is absent, If-Modified-Since
// (as If-Unmodified-Since): NotModified (304). The caller applies it to GET
// and HEAD only, for which a matching If-None-Match means 304 too.
Precondition evaluate_preconditions(const RequestHead& request, const Validators& validators,
                                    std::int64_t now);

// The same for an answer whose one validator is a strong entity tag: If-Match
// false: Failed; a matching If-None-Match: NotModified. Without a
// modification date the date fields have nothing to compare with and are
// ignored (RFC 9110 section 13.1.4 says so of If-Unmodified-Since).
Precondition evaluate_tag_preconditions(const RequestHead& request, std::string_view etag);

// Whether a Range field may be applied: true without If-Range, or when its
// validator is the current strong entity tag or exactly the Last-Modified
// date; otherwise the whole file is sent (RFC 9110 section 13.1.5).
bool if_range_holds(const RequestHead& request, const Validators& validators, std::int64_t now);

// True when the If-None-Match list holds "*" or an entity tag whose opaque
// part equals etag's, ignoring weakness (RFC 9110 section 8.8.3.2).
bool none_match_list_matches(std::string_view list, std::string_view etag);

// True when the If-Match list holds "*" or exactly etag, a strong tag; a weak
// tag in the list never matches (RFC 9110 section 13.1.1).
bool match_list_matches(std::string_view list, std::string_view etag);

}  // namespace orvane

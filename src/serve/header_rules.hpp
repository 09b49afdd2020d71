// Header rules: the configured fields added to the answers whose request
// path a rule matches. Only answers that deliver a representation or confirm
// one (200, 206, 304) get them; errors and redirects never do. The fields of
// every matching rule are added in the rules' order, and a later rule's field
// replaces an earlier rule's field of the same name. The rules themselves
// were checked when the configuration was read (core/config.hpp): nothing
// they add can end a line or a head. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "http/response.hpp"

namespace orvane {

// True when path ("/" and the decoded request path, a folder's with the
// trailing "/" the request gave) matches pattern: "*" stands for any run of characters other than
// "/", "**" for any run at all, and "**/" also for nothing, so "/**/x" matches "/x".
bool path_pattern_matches(std::string_view pattern, std::string_view path);

// True when the rule's pattern (if any) and extensions (if any) both match.
bool header_rule_matches(const HeaderRule& rule, std::string_view path);

// Adds the fields of the rules that match path to response, when its status
// is one they apply to. The response then refers to the rules' texts, which
// must outlive it.
void add_rule_fields(Response& response, std::string_view path,
                     const std::vector<HeaderRule>& rules);

}  // namespace orvane

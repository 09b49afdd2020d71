#include "serve/header_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "text/ascii.hpp"

namespace orvane {

namespace {

// The extension of the path's last segment, after its last dot; empty when
// it has none (a name that starts with its only dot has none either).
std::string_view extension_of(std::string_view path) {
    const std::string_view name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

// The set of path positions the pattern read so far can have reached, one
// pattern character or star run at a time: linear in the pattern times the
// path, with no backtracking for a hostile path to blow up.
bool path_pattern_matches(std::string_view pattern, std::string_view path) {
    const std::size_t end = path.size();
    thread_local std::vector<char> reached;
    thread_local std::vector<char> next;
    reached.assign(end + 1, 0);
    reached[0] = 1;
    std::size_t i = 0;
    while (i < pattern.size()) {
        next.assign(end + 1, 0);
        if (pattern[i] != '*') {
            for (std::size_t at = 0; at < end; ++at) {
                if (reached[at] && path[at] == pattern[i]) next[at + 1] = 1;
            }
            ++i;
        } else {
            std::size_t stars = 0;
            while (i + stars < pattern.size() && pattern[i + stars] == '*') ++stars;
            i += stars;
            const bool across = stars >= 2;
            if (across && i < pattern.size() && pattern[i] == '/') {
                // "**/": nothing, or any run that ends with a slash.
                ++i;
                bool open = false;  // a reached position before this one
                for (std::size_t at = 0; at <= end; ++at) {
                    if (reached[at] || (open && path[at - 1] == '/')) next[at] = 1;
                    if (reached[at]) open = true;
                }
            } else {
                // "*" stops at a slash; "**" does not.
                bool open = false;
                for (std::size_t at = 0; at <= end; ++at) {
                    if (reached[at]) open = true;
                    if (open) next[at] = 1;
                    if (!across && at < end && path[at] == '/') open = false;
                }
            }
        }
        reached.swap(next);
    }
    return reached[end] != 0;
}

bool header_rule_matches(const HeaderRule& rule, std::string_view path) {
    if (rule.path && !path_pattern_matches(*rule.path, path)) return false;
    if (rule.extensions.empty()) return true;
    const std::string_view extension = extension_of(path);
    return std::any_of(
        rule.extensions.begin(), rule.extensions.end(),
        [&](const std::string& wanted) { return equals_ignoring_ascii_case(wanted, extension); });
}

void add_rule_fields(Response& response, std::string_view path,
                     const std::vector<HeaderRule>& rules) {
    if (response.status != 200 && response.status != 206 && response.status != 304) return;
    const std::size_t first = response.lasting_fields.size();
    for (const HeaderRule& rule : rules) {
        if (!header_rule_matches(rule, path)) continue;
        for (const auto& field : rule.fields) {
            const std::string& name = field.first;
            auto begin = response.lasting_fields.begin() + static_cast<std::ptrdiff_t>(first);
            auto same =
                std::find_if(begin, response.lasting_fields.end(), [&](const LastingField& added) {
                    return equals_ignoring_ascii_case(added.name, name);
                });
            if (same != response.lasting_fields.end()) response.lasting_fields.erase(same);
            response.add_lasting_field(name, field.second);
        }
    }
}

}  // namespace orvane

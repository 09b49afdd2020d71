// POSIX path rules: "/" alone separates, a path starting with "/" is
// absolute, and every other byte (a backslash too) belongs to a name.
#include "platform/paths.hpp"

#include <algorithm>

namespace orvane::platform {

char preferred_separator() {
    return '/';
}

bool is_separator(char c) {
    return c == '/';
}

void join(std::string& out, std::string_view base, std::string_view relative) {
    if (relative.starts_with('/')) {
        out.assign(relative);
        return;
    }
    out.assign(base);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(relative);
}

void append_lexically(std::string& out, std::string_view name, std::size_t stop) {
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.size() > stop) out.resize(std::max(out.rfind('/'), stop));
            continue;
        }
        if (out.empty() || out.back() != '/') out.push_back('/');
        out.append(part);
    }
}

bool is_within(std::string_view path, std::string_view base) {
    // Canonical paths have single separators and no trailing one, except "/".
    if (base == "/") return path.starts_with('/');
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace orvane::platform

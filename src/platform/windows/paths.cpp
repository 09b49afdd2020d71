// Windows path rules on UTF-8 text: "/" and "\" both separate, except after
// the verbatim prefix \\?\, where "\" alone separates and "." and ".." are
// names the system takes as written. A path starts with an optional prefix
// (a drive "C:", a share \\server\share, a device \\.\name, or a verbatim
// form of these), then an optional root separator, then names.
#include "platform/paths.hpp"

#include <vector>

namespace orvane::platform {

namespace {

bool is_any_separator(char c) {
    return c == '/' || c == '\\';
}
bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Prefix {
    std::size_t length = 0;  // bytes of the prefix, 0 when there is none
    bool verbatim = false;
    bool drive = false;  // a drive ("C:" or "\\?\C:")
};

// The end of the next component of path from start, sep deciding what separates.
template <class Separator>
std::size_t component_end(std::string_view path, std::size_t start, Separator sep) {
    while (start < path.size() && !sep(path[start])) ++start;
    return start;
}

// The end of "server\share" beginning at start: two components.
template <class Separator>
std::size_t two_components(std::string_view path, std::size_t start, Separator sep) {
    std::size_t server = component_end(path, start, sep);
    if (server == path.size()) return server;
    return component_end(path, server + 1, sep);
}

Prefix parse_prefix(std::string_view path) {
    auto backslash = [](char c) { return c == '\\'; };
    if (path.starts_with("\\\\?\\")) {
        std::string_view rest = path.substr(4);
        if (rest.starts_with("UNC\\")) return {two_components(path, 8, backslash), true, false};
        if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':') return {6, true, true};
        return {component_end(path, 4, backslash), true, false};
    }
    if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
        if (path.size() >= 4 && path[2] == '.' && is_any_separator(path[3])) {
            return {component_end(path, 4, is_any_separator), false, false};
        }
        return {two_components(path, 2, is_any_separator), false, false};
    }
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return {2, false, true};
    return {};
}

// The prefix, whether a root follows, and the names of path ("." and empty
// names dropped; after a verbatim prefix only "\" separates).
struct Components {
    std::string_view prefix;
    bool verbatim = false;
    bool rooted = false;
    std::vector<std::string_view> names;
};

Components components_of(std::string_view path) {
    Prefix prefix = parse_prefix(path);
    Components out;
    out.prefix = path.substr(0, prefix.length);
    out.verbatim = prefix.verbatim;
    auto sep = [verbatim = prefix.verbatim](char c) {
        return c == '\\' || (!verbatim && c == '/');
    };
    std::size_t at = prefix.length;
    out.rooted = at < path.size() && sep(path[at]);
    while (at < path.size()) {
        if (sep(path[at])) {
            ++at;
            continue;
        }
        std::size_t end = component_end(path, at, sep);
        std::string_view name = path.substr(at, end - at);
        if (prefix.verbatim || name != ".") out.names.push_back(name);
        at = end;
    }
    return out;
}

bool same_prefix(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i] || (is_any_separator(a[i]) && is_any_separator(b[i]))) continue;
        return false;
    }
    return true;
}

// Appends relative's names to a verbatim out as the system would resolve
// them before reaching the verbatim form: "\" between names, "." dropped,
// ".." removing the name before it, a root going back to the prefix's root.
void push_verbatim(std::string& out, std::string_view relative) {
    Components base = components_of(out);
    std::vector<std::string> names(base.names.begin(), base.names.end());
    bool rooted = base.rooted;
    std::string prefix(base.prefix);
    Components more = components_of(relative);
    if (more.rooted) {
        names.clear();
        rooted = true;
    }
    for (std::string_view name : more.names) {
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else {
            names.emplace_back(name);
        }
    }
    out = prefix;
    if (rooted) out.push_back('\\');
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out += names[i];
    }
}

}  // namespace

char preferred_separator() {
    return '\\';
}

bool is_separator(char c) {
    return is_any_separator(c);
}

void join(std::string& out, std::string_view base, std::string_view relative) {
    Prefix relative_prefix = parse_prefix(relative);
    if (relative_prefix.length > 0) {
        out.assign(relative);
        return;
    }
    Prefix base_prefix = parse_prefix(base);
    out.assign(base);
    if (base_prefix.verbatim && !relative.empty()) {
        push_verbatim(out, relative);
        return;
    }
    if (!relative.empty() && is_any_separator(relative.front())) {
        // Rooted without a drive: only the base's drive or share stays.
        out.resize(base_prefix.length);
        out.append(relative);
        return;
    }
    // "C:" alone is the drive's current folder: "C:x" names x in it.
    bool bare_drive = base_prefix.drive && !base_prefix.verbatim && base.size() == 2;
    if (!out.empty() && !is_any_separator(out.back()) && !bare_drive) out.push_back('\\');
    out.append(relative);
}

void append_lexically(std::string& out, std::string_view name, std::size_t stop) {
    while (!name.empty()) {
        std::size_t end = 0;
        while (end < name.size() && !is_any_separator(name[end])) ++end;
        std::string_view part = name.substr(0, end);
        name.remove_prefix(end < name.size() ? end + 1 : end);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.size() > stop) {
                std::size_t last = out.find_last_of('\\');
                out.resize(last == std::string::npos || last < stop ? stop : last);
            }
            continue;
        }
        if (out.empty() || out.back() != '\\') out.push_back('\\');
        out.append(part);
    }
}

bool is_within(std::string_view path, std::string_view base) {
    Components inner = components_of(path);
    Components outer = components_of(base);
    if (!same_prefix(inner.prefix, outer.prefix) || inner.rooted != outer.rooted) return false;
    if (inner.names.size() < outer.names.size()) return false;
    for (std::size_t i = 0; i < outer.names.size(); ++i) {
        if (inner.names[i] != outer.names[i]) return false;
    }
    return true;
}

std::string_view file_name_of(std::string_view path) {
    std::size_t last = path.find_last_of("/\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

}  // namespace orvane::platform

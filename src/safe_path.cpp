#include "safe_path.hpp"

#include <algorithm>
#include <optional>

#include "platform.hpp"

namespace orvane {

std::shared_ptr<const SafePath> SafePath::create(std::string base, int* error) {
    auto canonical = platform::canonicalize(base);
    if (!canonical) {
        if (error) *error = canonical.error;
        return nullptr;
    }
    // Without a folder handle (a base that is a file) every name is canonicalised.
    auto folder = platform::open_directory(canonical.value);
    return std::shared_ptr<const SafePath>(
        new SafePath(std::move(base), std::move(canonical.value), std::move(folder.value)));
}

namespace {

// base joined with relative, "." and empty names dropped and ".." applied
// (never above base). Valid as the canonical path when relative holds no link.
void join_lexically(std::string_view base, std::string_view relative, std::string& out) {
    out.assign(base);
    while (!relative.empty()) {
        std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (out.size() > base.size()) out.resize(std::max(out.rfind('/'), base.size()));
            continue;
        }
        if (out.empty() || out.back() != '/') out.push_back('/');
        out.append(name);
    }
}

// Opens name beneath folder when no link and no way out is met: Inside, with
// the lexical join of folder_path and name as the canonical path; Missing
// when it names nothing. Nothing when links must be followed to tell.
std::optional<Resolved> open_plainly(platform::Handle folder, const std::string& name, std::string_view folder_path,
                                     std::string_view lexical_name, std::string& canonical) {
    auto opened = platform::open_beneath(folder, name);
    if (opened) {
        auto info = platform::file_info(opened.value.get());
        if (!info) return std::nullopt;
        join_lexically(folder_path, lexical_name, canonical);
        return Resolved{PathResolution::Inside, 0, std::move(opened.value), info.value, true};
    }
    // Met before any link or exit: following links would fail the same way.
    if (platform::names_nothing(opened.error)) return Resolved{PathResolution::Missing, opened.error, {}, {}};
    return std::nullopt;
}

}  // namespace

Resolved SafePath::resolve(std::string_view relative, std::string& canonical) const {
    if (folder_) {
        thread_local std::string name;
        name.assign(relative.empty() ? std::string_view(".") : relative);
        if (auto plain = open_plainly(folder_.get(), name, canonical_base_, relative, canonical)) return std::move(*plain);
    }
    // POSIX join: the handler has already removed every leading "/".
    thread_local std::string joined;
    joined.assign(base_path_);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(relative);
    return resolve_object(platform::invalid_handle, joined, canonical);
}

Resolved SafePath::resolve_in(const platform::File& folder, std::string_view folder_path, const std::string& name,
                              std::string& canonical) const {
    if (auto plain = open_plainly(folder.get(), name, folder_path, name, canonical)) return std::move(*plain);
    return resolve_object(folder.get(), name, canonical);
}

Resolved SafePath::resolve_object(platform::Handle folder, const std::string& name, std::string& canonical) const {
    auto opened = platform::open_object(folder, name);
    if (!opened) return {PathResolution::Missing, opened.error, {}, {}};
    if (int error = platform::canonical_path_of(opened.value.get(), canonical)) {
        return {PathResolution::Missing, error, {}, {}};
    }
    if (!is_within(canonical, canonical_base_)) return {PathResolution::Outside, 0, {}, {}};
    auto info = platform::file_info(opened.value.get());
    return {PathResolution::Inside, 0, std::move(opened.value), info ? info.value : platform::FileInfo{}, false};
}

bool is_within(std::string_view path, std::string_view base) {
    // Canonical paths have single separators and no trailing one, except "/".
    if (base == "/") return path.starts_with('/');
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace orvane

#include "serve/safe_path.hpp"

#include <optional>

#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace orvane {

std::shared_ptr<const SafePath> SafePath::create(std::string base, std::error_code* error) {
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

// Opens name beneath folder when no link and no way out is met: Inside, with
// the lexical join of folder_path and name as the canonical path; Missing
// when it names nothing. Nothing when links must be followed to tell.
std::optional<Resolved> open_plainly(platform::Handle folder, const std::string& name,
                                     std::string_view folder_path, std::string_view lexical_name,
                                     std::string& canonical) {
    auto opened = platform::open_beneath(folder, name);
    if (opened) {
        auto info = platform::file_info(opened.value.get());
        if (!info) return std::nullopt;
        canonical.assign(folder_path);
        platform::append_lexically(canonical, lexical_name, folder_path.size());
        return Resolved{PathResolution::Inside, {}, std::move(opened.value), info.value, true};
    }
    // Met before any link or exit: following links would fail the same way.
    if (platform::names_nothing(opened.error))
        return Resolved{PathResolution::Missing, opened.error, {}, {}};
    return std::nullopt;
}

}  // namespace

Resolved SafePath::resolve(std::string_view relative, std::string& canonical) const {
    if (folder_) {
        thread_local std::string name;
        name.assign(relative.empty() ? std::string_view(".") : relative);
        if (auto plain = open_plainly(folder_.get(), name, canonical_base_, relative, canonical))
            return std::move(*plain);
    }
    // The handler has removed every leading "/". What is left joins by the
    // system's rules: on Windows a drive replaces the base and a leading
    // backslash keeps only the base's drive; containment then decides.
    thread_local std::string joined;
    platform::join(joined, base_path_, relative);
    return resolve_object(platform::invalid_handle, joined, canonical);
}

Resolved SafePath::resolve_in(const platform::File& folder, std::string_view folder_path,
                              const std::string& name, std::string& canonical) const {
    if (auto plain = open_plainly(folder.get(), name, folder_path, name, canonical))
        return std::move(*plain);
    return resolve_object(folder.get(), name, canonical);
}

Resolved SafePath::resolve_object(platform::Handle folder, const std::string& name,
                                  std::string& canonical) const {
    auto opened = platform::open_object(folder, name);
    if (!opened) return {PathResolution::Missing, opened.error, {}, {}};
    if (std::error_code error = platform::canonical_path_of(opened.value.get(), canonical)) {
        return {PathResolution::Missing, error, {}, {}};
    }
    if (!platform::is_within(canonical, canonical_base_))
        return {PathResolution::Outside, {}, {}, {}};
    auto info = platform::file_info(opened.value.get());
    return {PathResolution::Inside,
            {},
            std::move(opened.value),
            info ? info.value : platform::FileInfo{},
            false};
}

}  // namespace orvane

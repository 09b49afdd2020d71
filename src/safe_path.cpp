#include "safe_path.hpp"

#include "platform.hpp"

namespace orvane {

std::shared_ptr<const SafePath> SafePath::create(std::string base, int* error) {
    auto canonical = platform::canonicalize(base);
    if (!canonical) {
        if (error) *error = canonical.error;
        return nullptr;
    }
    return std::shared_ptr<const SafePath>(new SafePath(std::move(base), std::move(canonical.value)));
}

Resolved SafePath::resolve(std::string_view relative, std::string& canonical) const {
    // POSIX join: an absolute relative part would replace the base, but the
    // handler has already removed every leading "/".
    thread_local std::string joined;
    if (!relative.empty() && relative.front() == '/') {
        joined.assign(relative);
    } else {
        joined.assign(base_path_);
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined.append(relative);
    }
    int error = platform::canonicalize_into(joined, canonical);
    if (error != 0) return {PathResolution::Missing, error};
    return {is_within(canonical, canonical_base_) ? PathResolution::Inside : PathResolution::Outside};
}

bool is_within(std::string_view path, std::string_view base) {
    // Canonical paths have single separators and no trailing one, except "/".
    if (base == "/") return path.starts_with('/');
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace orvane

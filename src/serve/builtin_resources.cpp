/*
 * Maps the built-in URLs to resource paths, and resource paths to compiled-in bytes and their
 * tags. Both lookups go through embedded_index, so a path unknown to one is unknown to the other.
 */
#include "serve/builtin_resources.hpp"

#include <vector>

#include "serve/content_tag.hpp"

namespace orvane {

namespace generated {
struct EmbeddedResource {
    std::string_view name;
    std::string_view bytes;
};
extern const EmbeddedResource embedded_resources[];
extern const unsigned embedded_resource_count;
}  // namespace generated

std::optional<std::string_view> builtin_resource_for_url(std::string_view url_path) {
    if (url_path == manual_url) return manual_resource;
    if (url_path == stylesheet_url) return stylesheet_resource;
    if (url_path == logo_url) return logo_resource;
    return std::nullopt;
}

namespace {

// The index of a resource path's compiled-in copy.
std::optional<unsigned> embedded_index(std::string_view resource_path) {
    // Embedded names lack this folder, so "resources/logo.png" is looked up as "logo.png", and a
    // path without the prefix finds nothing.
    constexpr std::string_view folder = "resources/";
    if (!resource_path.starts_with(folder)) return std::nullopt;
    std::string_view name = resource_path.substr(folder.size());
    for (unsigned i = 0; i < generated::embedded_resource_count; ++i) {
        if (generated::embedded_resources[i].name == name) return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> builtin_resource_bytes(std::string_view resource_path) {
    if (auto index = embedded_index(resource_path))
        return generated::embedded_resources[*index].bytes;
    return std::nullopt;
}

std::optional<std::string_view> builtin_resource_tag(std::string_view resource_path) {
    // Built once, on the first call, even when threads race for it. Tags are in the order of
    // embedded_resources, so one index serves both, and the vector is never changed afterwards,
    // which keeps returned views valid.
    static const std::vector<ContentTag> tags = [] {
        std::vector<ContentTag> made;
        for (unsigned i = 0; i < generated::embedded_resource_count; ++i)
            made.push_back(content_tag_of(generated::embedded_resources[i].bytes));
        return made;
    }();
    if (auto index = embedded_index(resource_path)) return tags[*index].view();
    return std::nullopt;
}

}  // namespace orvane

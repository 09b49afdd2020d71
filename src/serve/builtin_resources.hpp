// The three built-in files (manual, stylesheet, logo), compiled into the
// program from resources/ by the build, and the entity tags of their bytes.
#pragma once

#include <optional>
#include <string_view>

namespace orvane {

inline constexpr std::string_view manual_url = "/7b3e91c05d.html";
inline constexpr std::string_view stylesheet_url = "/7b3e91c05d.css";
inline constexpr std::string_view logo_url = "/7b3e91c05d.png";

inline constexpr std::string_view manual_resource = "resources/manual.html";
inline constexpr std::string_view stylesheet_resource = "resources/styles.css";
inline constexpr std::string_view logo_resource = "resources/logo.png";

// The resource path served for a built-in URL path, if it is one.
std::optional<std::string_view> builtin_resource_for_url(std::string_view url_path);
// The compiled-in bytes of a resource path ("resources/styles.css", ...).
std::optional<std::string_view> builtin_resource_bytes(std::string_view resource_path);
// The entity tag of those bytes (content_tag.hpp), made on first use.
std::optional<std::string_view> builtin_resource_tag(std::string_view resource_path);

}  // namespace orvane

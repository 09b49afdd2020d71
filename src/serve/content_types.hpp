// The Content-Type of a file by the extension of its name: the text after the
// last "." of the last path component, compared ignoring ASCII case. A
// compiled-in table covers what the web serves; text types carry
// "; charset=utf-8". The configured map (extension in lower case -> type) adds
// extensions or replaces their type; an empty configured type removes one. A
// name without an extension, or with an unknown one, has no type (the client
// sniffs). Pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

std::optional<std::string_view> content_type_for(
    std::string_view path, const std::map<std::string, std::string>& configured);

// The type of the listing page.
inline constexpr std::string_view listing_content_type = "text/html; charset=utf-8";

}  // namespace orvane

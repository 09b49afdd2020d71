// The path of a request, on its way in and out: from the target to the
// relative path a binding's base folder is asked for (query and fragment
// dropped, percent-decoded, leading "." and "/" and trailing "/" trimmed),
// and from a folder's relative path back to the location that folder is
// redirected to. Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The path of a request target: no query, no fragment, "/" when empty.
std::string_view raw_path_of(std::string_view target);

// The relative path raw_path names: percent-decoded into decoded, then
// trimmed (the result views decoded). Nothing, to be answered 404 without
// touching the file system, when the decoded bytes are not UTF-8, hold a
// NUL (which would cut the system's path short and name another file), or
// begin with dots that trimming would cut from a name.
std::optional<std::string_view> relative_path_of(std::string_view raw_path, std::string& decoded);

// Removes every leading "." and "/", then every trailing "/".
std::string_view trim_request_path(std::string_view decoded);
// True when the dots trimming removes were part of a name ("/.cfg", "/.../x")
// rather than "." and ".." segments: the trimmed path would name another file.
bool trim_cuts_a_name(std::string_view decoded);

// The location a folder asked for without a trailing slash is redirected
// to, relative to the request's URL: the path's last segment as sent, "/",
// then the target's query as sent (bytes that may not stand in a URI
// encoded), so "/a/b?x=1" goes to "b/?x=1". Relative, it survives a proxy
// that serves the folders under a path prefix.
std::string folder_location(std::string_view target);

}  // namespace orvane

// handle_request: decides the answer to every request. The pipeline, in
// order: debug echo -> GET only (and HEAD, when configured) -> built-in and
// test paths -> percent-decode and trim -> request log -> SafePath::resolve ->
// file | folder (a redirect to the path with a trailing slash, when
// configured; index files, listing from the cache) | 403 | 404. It never
// touches the socket and never fails: every request ends in a Response.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "serve/responses.hpp"
#include "serve/safe_path.hpp"

namespace orvane {

Response handle_request(const RequestHead& request, std::string_view peer_ip,
                        const SafePath& safe_path);

// The path of a request target: no query, no fragment, "/" when empty.
std::string_view raw_path_of(std::string_view target);
// Removes every leading "." and "/", then every trailing "/".
std::string_view trim_request_path(std::string_view decoded);
// The location a folder asked for without a trailing slash is redirected
// to: "/", the relative path percent-encoded, "/", then the target's query
// as sent (bytes that may not stand in a URI encoded).
std::string folder_location(std::string_view relative, std::string_view target);
// True when the dots trimming removes were part of a name ("/.cfg", "/.../x")
// rather than "." and ".." segments: the trimmed path would name another file.
bool trim_cuts_a_name(std::string_view decoded);

}  // namespace orvane

// handle_request: decides the answer to every request from the request and
// what it is handed: the settings, the binding's SafePath, the listing cache,
// the calling worker's open-file cache and the clocks (the one thing read
// elsewhere is the listing's size units, a process-wide choice made once:
// listing_cells.hpp). The pipeline, in order: debug echo -> GET only (and
// HEAD, when configured) -> built-in and test paths -> percent-decode and
// trim -> request log -> a file the open-file cache keeps | SafePath::resolve
// -> file (kept by the open-file cache when reached by a plain name) | folder
// (a redirect to the path with a trailing slash, when configured; index
// files, listing from the cache) | 403 | 404 (the fallback page in place of
// a 404 for a missing path, and the 404 page as the body of every 404, when
// configured: site_pages.hpp); a file, index files too, may be answered by a
// precompressed sibling when configured (precompressed.hpp); then the fields
// of the header rules the path matches. It never touches the socket and
// never fails: every request ends in a Response.
//
// Thread safety: any number of workers may answer through the same settings,
// SafePath and listing cache at once; the open-file cache has no locks and
// must be the calling thread's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "platform/platform.hpp"

namespace orvane {

struct Config;
class SafePath;
class ListingCache;
class OpenFileCache;

// The clocks the answers read: the monotonic one for listing pages' expiry,
// the wall clock (seconds since 1970) for the validators of file answers.
struct HandlerClocks {
    std::chrono::steady_clock::time_point (*monotonic)() = &std::chrono::steady_clock::now;
    std::int64_t (*wall_seconds)() = &platform::wall_clock_seconds;
};

// Everything an answer depends on besides the request. Start-up builds the
// shared parts once per binding; the open-file cache is the one of the
// worker thread that calls.
struct HandlerContext {
    const Config& settings;
    const SafePath& safe_path;
    ListingCache& listing_cache;
    OpenFileCache* file_cache = nullptr;  // nullptr: nothing is kept between requests
    HandlerClocks clocks;
};

Response handle_request(const RequestHead& request, std::string_view peer_ip,
                        const HandlerContext& context);

}  // namespace orvane

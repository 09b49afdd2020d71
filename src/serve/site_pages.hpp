// The pages a website may configure for requests that name nothing: the
// fallback page, answered 200 for a path that resolution finds missing (a
// single-page app's deep links load its index.html), and the 404 page, the
// body of every 404. Each is a file named relative to the binding's base
// folder and resolved through its SafePath at every request, so containment
// holds and a change is seen at once; a page that is missing, leads outside
// or is not a regular file leaves the plain answer. A page reached by a plain
// name is kept in the worker's open-file cache like any file. Neither writes
// a log line: the request's own lines stand. Thread safety as the handler's.
#pragma once

#include <optional>

#include "serve/request_handler.hpp"

namespace orvane {

// The fallback page as a file of the base folder is answered (its content
// type by its name, validators, Range), or nothing when none is configured or
// it cannot be served.
std::optional<Response> fallback_page_response(const RequestHead& request,
                                               const HandlerContext& context);

// With a 404 page configured, a 404 answer becomes 404 with the page's bytes
// (and its content type by its name, when configured; no validators, no
// Range), unless the page cannot be served.
void apply_not_found_page(Response& answer, const HandlerContext& context);

// Start-up: one warning for each configured page that names no regular file
// inside the binding's base folder (serving goes on; its requests get the
// plain answers until the file is there).
void warn_about_unservable_pages(const Config& settings, const SafePath& safe_path);

}  // namespace orvane

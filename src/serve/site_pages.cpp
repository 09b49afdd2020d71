/*
 * Opens a configured page anew for each answer and makes it a response of its own or the body of a
 * 404. Both request-time functions go through open_page, which asks the worker's cache first and
 * the path resolver second, and both leave the plain answer standing when it yields nothing. The
 * page's name is borrowed from the cache or from a per-thread buffer, so it has to be used before
 * the next page is opened. The start-up check applies the same test of place and file kind, but
 * merely logs the outcome.
 */
#include "serve/site_pages.hpp"

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/logging.hpp"
#include "serve/content_types.hpp"
#include "serve/file_responder.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/responses.hpp"
#include "serve/safe_path.hpp"

namespace orvane {

namespace {

// A page opened for one answer. name: its canonical path, for the content
// type; valid until the calling thread next uses its open-file cache or
// opens another page.
struct OpenPage {
    FileSource file;
    platform::FileInfo info;
    std::string_view name;
};

// The page as the worker's open-file cache keeps it, else resolved through
// the binding's SafePath and opened (and then kept, when reached by a plain
// name); nothing unless it is a regular file inside the base folder.
std::optional<OpenPage> open_page(const std::string& page, const HandlerContext& context) {
    if (context.file_cache) {
        // A hit skips the resolver altogether; the name then comes from the cache entry and not
        // from the buffer below.
        if (const CachedFile* kept = context.file_cache->find(context.safe_path, page))
            return OpenPage{FileSource(kept->file), kept->info, kept->canonical};
    }
    // The returned name is a view of this string, so it must outlive the call; a plain local would
    // leave the view dangling. Being per thread it needs no lock, but the next resolution here
    // overwrites it.
    thread_local std::string canonical;
    Resolved resolved = context.safe_path.resolve(page, canonical);
    if (resolved.outcome != PathResolution::Inside ||
        resolved.info.kind != platform::FileKind::Regular)
        return std::nullopt;
    // The resolver may have found the object without opening it for reading. It is then opened
    // from the handle already held, not by its path, so the file read is the one that was checked.
    // This way out does not put the page in the cache.
    if (!resolved.contents_open) {
        platform::Result<platform::File> contents =
            platform::reopen_for_reading(resolved.object.get());
        if (!contents) return std::nullopt;
        return OpenPage{std::move(contents.value), resolved.info, canonical};
    }
    OpenPage opened{std::move(resolved.object), resolved.info, canonical};
    // The cache gets the page's name, not the file, which by now belongs to opened.
    if (context.file_cache) context.file_cache->keep(context.safe_path, page);
    return opened;
}

std::optional<std::string_view> page_content_type(std::string_view name, const Config& settings) {
    if (!settings.send_content_type) return std::nullopt;
    return content_type_for(name, settings.content_types);
}

}  // namespace

std::optional<Response> fallback_page_response(const RequestHead& request,
                                               const HandlerContext& context) {
    const Config& settings = context.settings;
    if (!settings.fallback_page) return std::nullopt;
    std::optional<OpenPage> page = open_page(*settings.fallback_page, context);
    if (!page) return std::nullopt;
    FileAnswerOptions options;
    options.content_type = page_content_type(page->name, settings);
    options.validators = settings.conditional_requests;
    options.wall_seconds = context.clocks.wall_seconds;
    return serve_open_file(std::move(page->file), page->info, &request, options);
}

void apply_not_found_page(Response& answer, const HandlerContext& context) {
    const Config& settings = context.settings;
    if (answer.status != 404 || !settings.not_found_page) return;
    std::optional<OpenPage> page = open_page(*settings.not_found_page, context);
    if (!page) return;
    const std::optional<std::string_view> type = page_content_type(page->name, settings);
    // The whole response is replaced, so headers set on the earlier 404 go with it; the content
    // type therefore has to be added afterwards.
    answer = not_found_page_response(std::move(page->file), page->info.length);
    if (type) answer.add_header("Content-Type", *type);
}

void warn_about_unservable_pages(const Config& settings, const SafePath& safe_path) {
    struct Page {
        std::string_view key;
        // Refers to the setting itself, so no name is copied; the table must not outlive settings.
        const std::optional<std::string>& name;
        std::string_view meanwhile;
    };
    const Page pages[] = {
        {"fallbackPage", settings.fallback_page, "until it is, missing paths get the plain 404"},
        {"notFoundPage", settings.not_found_page, "until it is, 404 answers keep their plain body"},
    };
    std::string canonical;
    for (const Page& page : pages) {
        if (!page.name) continue;
        const Resolved resolved = safe_path.resolve(*page.name, canonical);
        // The same two conditions as in open_page. A page that passes here can still fail at a
        // request, when reopening it fails or the file has changed since.
        if (resolved.outcome == PathResolution::Inside &&
            resolved.info.kind == platform::FileKind::Regular)
            continue;
        LOG_WARN(page.key, " \"", log::escaped(*page.name),
                 "\" is not a regular file inside the base folder \"",
                 log::escaped(safe_path.base_path()), "\": ", page.meanwhile);
    }
}

}  // namespace orvane

#include "serve/precompressed.hpp"

#include <array>
#include <string>

#include "serve/content_coding.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/safe_path.hpp"

namespace orvane {

namespace {

struct Sibling {
    FileSource file;
    platform::FileInfo info;
};

// The sibling of place in coding when it is a regular file inside the base
// folder that can be read; nothing otherwise, without a log line either way.
// A sibling of a request path that was opened by a plain name is kept in the
// open-file cache for the next request, as the file itself would be.
std::optional<Sibling> find_sibling(const SiblingPlace& place, ContentCoding coding,
                                    const SafePath& safe_path, OpenFileCache* file_cache) {
    thread_local std::string name;
    thread_local std::string canonical;
    name.assign(place.name).append(sibling_suffix(coding));
    if (place.folder != nullptr) file_cache = nullptr;
    if (file_cache != nullptr) {
        if (const CachedFile* kept = file_cache->find(safe_path, name))
            return Sibling{FileSource(kept->file), kept->info};
    }
    Resolved resolved =
        place.folder != nullptr
            ? safe_path.resolve_in(*place.folder, place.folder_path, name, canonical)
            : safe_path.resolve(name, canonical);
    if (resolved.outcome != PathResolution::Inside ||
        resolved.info.kind != platform::FileKind::Regular)
        return std::nullopt;
    if (resolved.contents_open) {
        if (file_cache != nullptr) file_cache->keep(safe_path, name);
        return Sibling{FileSource(std::move(resolved.object)), resolved.info};
    }
    auto reopened = platform::reopen_for_reading(resolved.object.get());
    if (!reopened) return std::nullopt;
    auto info = platform::file_info(reopened.value.get());
    if (!info) return std::nullopt;
    return Sibling{FileSource(std::move(reopened.value)), info.value};
}

}  // namespace

SiblingAnswer sibling_answer(const SiblingPlace& place, std::span<const ContentCoding> configured,
                             const RequestHead& request, const SafePath& safe_path,
                             OpenFileCache* file_cache, const FileAnswerOptions& options) {
    SiblingAnswer answer;
    // An empty name is the base itself (a base that is a file): it has no
    // name to put a suffix on.
    if (place.name.empty()) return answer;
    std::array<bool, 3> looked_for{};
    const auto index = [](ContentCoding coding) { return static_cast<std::size_t>(coding); };
    const AcceptedCodings accepted = accepted_codings(request.accept_encoding, configured);
    for (ContentCoding coding : accepted.view()) {
        looked_for[index(coding)] = true;
        std::optional<Sibling> sibling = find_sibling(place, coding, safe_path, file_cache);
        if (!sibling) continue;
        Response response =
            serve_open_file(std::move(sibling->file), sibling->info, &request, options);
        if (response.has_file_body())
            response.add_lasting_field("Content-Encoding", coding_name(coding));
        add_vary_accept_encoding(response);
        answer.response = std::move(response);
        answer.varies = true;
        return answer;
    }
    // The original is sent; whether it varies depends on the siblings that
    // were not looked for yet.
    for (ContentCoding coding : configured) {
        if (looked_for[index(coding)]) continue;
        if (find_sibling(place, coding, safe_path, file_cache)) {
            answer.varies = true;
            break;
        }
    }
    return answer;
}

void add_vary_accept_encoding(Response& response) {
    response.add_lasting_field("Vary", "accept-encoding");
}

}  // namespace orvane

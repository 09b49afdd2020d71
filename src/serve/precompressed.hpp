// Precompressed siblings: a regular file NAME may also be stored encoded
// beside itself, as NAME.br, NAME.zst or NAME.gz. Of the configured codings
// the request's Accept-Encoding accepts (content_coding.hpp), best first, the
// first whose sibling is a regular file inside the base folder (resolved
// through the same SafePath: a link leading out counts as missing) is
// answered in NAME's place: the sibling's bytes, length, validators and
// ranges, NAME's options (its content type), and content-encoding on 200 and
// 206 (a 304, 412 or 416 has no encoded body). Every answer for a NAME that
// has a sibling carries vary: accept-encoding, whichever one it sends.
// Siblings are looked for without a log line, and the open-file cache keeps
// them under their own relative paths as it keeps files. Blocking
// file-system calls; thread-safe as the request handler is.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/config.hpp"
#include "http/request.hpp"
#include "serve/file_responder.hpp"

namespace orvane {

class SafePath;
class OpenFileCache;

// Where a file's siblings are: beside a request path of the base folder, or
// beside an index file's name in an open folder.
struct SiblingPlace {
    std::string_view name;                   // the request path, or the index file's name
    const platform::File* folder = nullptr;  // the index file's folder, else nullptr
    std::string_view folder_path = {};       // that folder's path
};

struct SiblingAnswer {
    std::optional<Response> response;  // the chosen sibling's answer
    bool varies = false;               // the file has a sibling: its answer carries vary
};

// The answer from the best sibling the request accepts, or none; file_cache
// may be nullptr (nothing is kept then, and index files' siblings never are).
SiblingAnswer sibling_answer(const SiblingPlace& place, std::span<const ContentCoding> configured,
                             const RequestHead& request, const SafePath& safe_path,
                             OpenFileCache* file_cache, const FileAnswerOptions& options);

// Adds "vary: accept-encoding" (RFC 9110 section 12.5.5).
void add_vary_accept_encoding(Response& response);

}  // namespace orvane

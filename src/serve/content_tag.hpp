// Strong entity tags made from the bytes of a content rather than from a
// file's metadata. The built-in files carry one, so that the compiled-in
// copy and a working-folder copy holding the same bytes validate alike and
// an edited copy gets another tag. A tag is the 64-bit FNV-1a hash of the
// bytes as 16 lower-case hex digits in double quotes. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "platform/platform.hpp"

namespace orvane {

struct ContentTag {
    char text[18] = {};
    std::string_view view() const { return {text, sizeof text}; }
};

ContentTag content_tag_of(std::string_view bytes);

// The tag of the first info.length bytes of an open file, read through file;
// nothing when they cannot all be read. info is the file's metadata, read
// from the same open file. A tag is remembered by the file's identity,
// modification time (ns) and length, so a file is read again only once it
// has changed, as a file's own validators tell a change; a tag is remembered
// only when those three stayed the same while the file was read.
std::optional<ContentTag> content_tag_of_file(platform::Handle file,
                                              const platform::FileInfo& info);

}  // namespace orvane

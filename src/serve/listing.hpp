// The HTML listing page of a folder: a fixed sixteen-line template around one
// table with a parent row (below the base folder), the sub-folders, then the
// other entries, each group in the order the system enumerates them, or in
// natural order (natural_name_less) when asked.
//
// Every inserted value is HTML-escaped; link targets are absolute from the site
// root (or, when asked, relative to the page: `name`, `name/`, parent `../`,
// the built-in files through one `../` per level)
// and have `%`, `#`, `?`, backslash and control characters percent-encoded
// first. Names that are not valid UTF-8 are shown with U+FFFD in their place.
// Sizes come from format_size (the process-wide unit choice), dates from
// format_date, or an empty cell when modification dates are not shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace orvane {

struct ListingOptions {
    std::uint8_t show_server_signature = 0;  // 0: none; 1: links and name; other: name and version
    bool show_last_modified = false;
    bool natural_order = false;  // each group sorted by natural_name_less
    // Links relative to the page, for a page whose own address ends in "/"
    // (the folder's path with its slash): they then hold behind a proxy that
    // publishes the folders under a path prefix.
    bool relative_links = false;
};

// The listing page of an open folder for the request's cleaned relative path
// (no leading or trailing slash, empty for the base folder). Never fails: a
// folder that cannot be enumerated gives an empty table body.
std::string render_listing(const platform::File& folder, std::string_view relative_path,
                           const ListingOptions& options);

// The order people expect of names: ASCII letters compared ignoring case,
// runs of digits by their value ("file2" before "file10"); names equal in
// that sense are ordered by their bytes, so the order is total.
bool natural_name_less(std::string_view a, std::string_view b);

// Appends a link target with %, #, ?, backslash and control bytes percent-encoded.
void append_link_encoded(std::string& out, std::string_view target);

}  // namespace orvane

#include "serve/listing.hpp"

#include <algorithm>
#include <vector>

#include "core/version.hpp"
#include "platform/platform.hpp"
#include "serve/listing_cells.hpp"
#include "text/ascii.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

namespace orvane {

namespace {

// The built-in files are linked from the site root, or with relative links
// through as many "../" as the page is deep, so that behind a proxy's path
// prefix they too are asked for under the prefix.
void append_signature_links(std::string& out, std::string_view root) {
    out.append("<link rel=\"stylesheet\" href=\"");
    out.append(root);
    out.append("7b3e91c05d.css\"/><link rel=\"icon\" href=\"");
    out.append(root);
    out.append("7b3e91c05d.png\" type=\"image/png\">");
}

void append_manual_link(std::string& out, std::string_view root) {
    out.append("<a href=\"");
    out.append(root);
    out.append("7b3e91c05d.html\">User manual</a>");
}

// The link to the site root from the page of relative_path: "/", or with
// relative links "./" for the base folder and "../" per segment below it.
std::string root_link(std::string_view relative_path, bool relative_links) {
    if (!relative_links) return "/";
    if (relative_path.empty()) return "./";
    std::string root;
    const auto depth = std::count(relative_path.begin(), relative_path.end(), '/') + 1;
    for (auto i = depth; i > 0; --i) root.append("../");
    return root;
}

struct Entry {
    std::string name;  // valid UTF-8
    bool is_folder;
    std::uint64_t size;
    std::int64_t modified_seconds;
};

// The folder's entries, folders first, each group in enumeration order or
// in natural order. An entry whose metadata cannot be read counts as a
// non-folder of size 0, time 0.
std::vector<Entry> read_entries(const platform::File& folder, bool natural_order) {
    std::vector<Entry> entries;
    platform::enumerate_directory(folder.get(), [&](const platform::DirectoryEntry& found) {
        Entry entry{{}, false, 0, 0};
        append_utf8_lossy(entry.name, found.name);
        if (found.metadata_ok) {
            entry.is_folder = found.is_directory;
            entry.size = found.size;
            entry.modified_seconds = found.modified_seconds;
        }
        entries.push_back(std::move(entry));
    });
    auto files = std::stable_partition(entries.begin(), entries.end(),
                                       [](const Entry& e) { return e.is_folder; });
    if (natural_order) {
        auto by_name = [](const Entry& a, const Entry& b) {
            return natural_name_less(a.name, b.name);
        };
        std::sort(entries.begin(), files, by_name);
        std::sort(files, entries.end(), by_name);
    }
    return entries;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// <0, 0 or >0 as a sorts before, with or after b, ignoring letter case and
// the leading zeros of numbers.
int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t a_end = i, b_end = j;
            while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
            while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
            while (i + 1 < a_end && a[i] == '0') ++i;
            while (j + 1 < b_end && b[j] == '0') ++j;
            // Without leading zeros, a longer run is a larger number.
            if (a_end - i != b_end - j) return a_end - i < b_end - j ? -1 : 1;
            if (int c = a.substr(i, a_end - i).compare(b.substr(j, b_end - j)); c != 0) return c;
            i = a_end;
            j = b_end;
            continue;
        }
        const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lower(b[j]));
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// A link target (prefix then name, then "/" for a folder) as it goes into an
// href attribute: percent-encoded, then HTML-escaped. scratch is a reusable
// buffer.
void append_href(std::string& out, std::string& scratch, std::string_view prefix,
                 std::string_view name, bool folder) {
    scratch.clear();
    append_link_encoded(scratch, prefix);
    // A relative link whose name has a colon would read as a scheme
    // (RFC 3986 section 4.2).
    if (prefix.empty() && name.find(':') != std::string_view::npos) scratch.append("./");
    append_link_encoded(scratch, name);
    // A folder's link ends with "/", so that the page it opens (a listing or
    // an index file) resolves its relative links inside that folder.
    if (folder) scratch.push_back('/');
    append_html_escaped(out, scratch);
}

void append_parent_row(std::string& out, std::string& scratch, std::string_view relative_path,
                       bool relative_links) {
    out.append("<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"");
    if (relative_links) {
        out.append("../");
    } else {
        // The parent folder by its absolute path, with a trailing slash like
        // every folder link ("/" for the base folder).
        auto slash = relative_path.rfind('/');
        std::string_view parent =
            slash == std::string_view::npos ? std::string_view{} : relative_path.substr(0, slash);
        append_href(out, scratch, "/", parent, !parent.empty());
    }
    out.append("\">[parent folder]</a></td><td></td><td></td></tr>");
}

void append_entry_row(std::string& out, std::string& scratch, std::string_view href_prefix,
                      const Entry& entry, const ListingOptions& options) {
    out.append(entry.is_folder ? "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\""
                               : "<tr><td></td><td><a href=\"");
    append_href(out, scratch, href_prefix, entry.name, entry.is_folder);
    out.append("\">");
    append_html_escaped(out, entry.name);
    if (entry.is_folder) {
        out.append("/</a></td><td></td><td>");
    } else {
        out.append("</a></td><td>");
        append_size(out, entry.size);
        out.append("</td><td>");
    }
    if (options.show_last_modified) append_date(out, entry.modified_seconds);
    out.append("</td></tr>");
}

}  // namespace

bool natural_name_less(std::string_view a, std::string_view b) {
    const int c = natural_compare(a, b);
    return c != 0 ? c < 0 : a < b;
}

void append_link_encoded(std::string& out, std::string_view target) {
    append_percent_encoded(out, target, [](unsigned char byte) {
        return byte >= 0x20 && byte != 0x7f && byte != '%' && byte != '#' && byte != '?' &&
               byte != '\\';
    });
}

std::string render_listing(const platform::File& folder, std::string_view relative_path,
                           const ListingOptions& options) {
    const std::vector<Entry> entries = read_entries(folder, options.natural_order);

    std::string href_prefix;
    if (!options.relative_links) {
        href_prefix = "/";
        if (!relative_path.empty()) {
            href_prefix.append(relative_path);
            href_prefix.push_back('/');
        }
    }

    // The template is about 450 bytes with the signature; a row about 110 plus
    // its link, name, size and date.
    std::size_t estimate = 640 + 2 * relative_path.size();
    for (const Entry& entry : entries) estimate += 150 + href_prefix.size() + 2 * entry.name.size();
    std::string page;
    page.reserve(estimate);
    std::string scratch;

    page.append(
        "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n<title>Directory listing of /");
    append_html_escaped(page, relative_path);
    page.append("</title>\n");
    const std::string root = root_link(relative_path, options.relative_links);
    if (options.show_server_signature != 0) append_signature_links(page, root);
    page.append("\n</head>\n<body>\n<h1>Directory listing of /");
    append_html_escaped(page, relative_path);
    page.append(
        "</h1>\n<table>\n<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n");
    if (!relative_path.empty()) {
        append_parent_row(page, scratch, relative_path, options.relative_links);
    }
    for (const Entry& entry : entries) append_entry_row(page, scratch, href_prefix, entry, options);
    page.append("\n</table>\n<footer><p>");
    if (options.show_server_signature == 1) {
        page.append("OrvaneHTTP - ");
        append_manual_link(page, root);
    } else if (options.show_server_signature != 0) {
        page.append("OrvaneHTTP version ");
        page.append(program_version);
        page.append(" - ");
        append_manual_link(page, root);
    }
    page.append("</p></footer>\n</body>\n</html>");
    return page;
}

}  // namespace orvane

// Listing names on arbitrary bytes: the UTF-8 lossy conversion of a file
// name, the HTML escaping of text and the percent-encoding of link targets,
// and a whole listing page whose request path comes from the input, over a
// folder made at start with hostile names (quotes, <>&, #?%\, control bytes,
// bytes that are not UTF-8).
//
// Checked: lossy output is valid UTF-8 and leaves valid text unchanged;
// escaped text holds no raw < > " ' and no & that does not start one of the
// five references, and unescapes to the original; a percent-encoded target
// holds no raw #, ?, backslash or control byte, no % that does not start an
// escape, and the handler's percent_decode gives the original back (the link
// leads to the name it shows). On the page, every < starts a tag of the
// template, every text and attribute value is escaped that way, and every
// link target is encoded that way.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "serve/listing.hpp"
#include "serve/request_path.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

namespace fs = std::filesystem;

// The checks scan whole pages byte by byte; coverage of that code would only
// slow the run down and steer the fuzzer towards the harness.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

namespace {

fs::path* folder = nullptr;
orvane::platform::File* folder_handle = nullptr;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "listing_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

constexpr std::array<std::string_view, 5> references = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};

// The length of the character reference at text[at], or 0.
NOT_COVERED std::size_t reference_at(std::string_view text, std::size_t at) {
    for (std::string_view reference : references) {
        if (text.substr(at, reference.size()) == reference) return reference.size();
    }
    return 0;
}

// Checks escaped text (no raw < > " ', every & a reference); plain, when
// given, receives it unescaped.
NOT_COVERED void check_escaped(std::string_view escaped, std::string* plain = nullptr) {
    static constexpr std::string_view originals = "&<>\"'";
    for (std::size_t at = 0; at < escaped.size();) {
        char c = escaped[at];
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            fail("raw markup character in escaped text", escaped);
        if (c != '&') {
            if (plain) plain->push_back(c);
            ++at;
            continue;
        }
        std::size_t length = reference_at(escaped, at);
        if (length == 0) fail("& that starts no reference", escaped.substr(at));
        for (std::size_t i = 0; i < references.size(); ++i) {
            if (plain && escaped.substr(at, length) == references[i])
                plain->push_back(originals[i]);
        }
        at += length;
    }
}

NOT_COVERED bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A link target: no raw # ? \ or control byte, every % starting an escape.
NOT_COVERED void check_encoded(std::string_view target) {
    for (std::size_t at = 0; at < target.size(); ++at) {
        auto byte = static_cast<unsigned char>(target[at]);
        if (byte < 0x20 || byte == 0x7f || byte == '#' || byte == '?' || byte == '\\') {
            fail("raw byte that changes a link's meaning", target);
        }
        if (byte == '%' &&
            !(at + 2 < target.size() && is_hex(target[at + 1]) && is_hex(target[at + 2]))) {
            fail("% that starts no escape", target);
        }
    }
}

// The tags of the page template (the signature's link tags included);
// "<a href=\"" is read apart, with its target.
constexpr std::string_view template_tags[] = {
    "<!DOCTYPE html>",
    "<html>",
    "</html>",
    "<head>",
    "</head>",
    "<meta charset=\"UTF-8\">",
    "<title>",
    "</title>",
    "<body>",
    "</body>",
    "<h1>",
    "</h1>",
    "<table>",
    "</table>",
    "<tr>",
    "</tr>",
    "<th>",
    "</th>",
    "<td>",
    "</td>",
    "<i class=\"iconoir-arrow-up\">",
    "<i class=\"iconoir-folder\">",
    "</i>",
    "</a>",
    "<footer>",
    "</footer>",
    "<p>",
    "</p>",
    "<link rel=\"stylesheet\" href=\"/7b3e91c05d.css\"/>",
    "<link rel=\"icon\" href=\"/7b3e91c05d.png\" type=\"image/png\">",
};

NOT_COVERED void check_page(std::string_view page) {
    constexpr std::string_view link_start = "<a href=\"";
    std::size_t text_start = 0;
    for (std::size_t at = 0; at < page.size();) {
        if (page[at] != '<') {
            ++at;
            continue;
        }
        check_escaped(page.substr(text_start, at - text_start));
        if (page.substr(at, link_start.size()) == link_start) {
            std::size_t value = at + link_start.size();
            std::size_t end = page.find('"', value);
            if (end == std::string_view::npos || page.substr(end, 2) != "\">")
                fail("unterminated link", page.substr(at));
            std::string target;
            check_escaped(page.substr(value, end - value), &target);
            check_encoded(target);
            if (!target.starts_with('/')) fail("link target not absolute", target);
            at = end + 2;
        } else {
            std::size_t close = page.find('>', at);
            if (close == std::string_view::npos) fail("unterminated tag", page.substr(at, 40));
            std::string_view tag = page.substr(at, close + 1 - at);
            if (std::find(std::begin(template_tags), std::end(template_tags), tag) ==
                std::end(template_tags)) {
                fail("< that starts no template tag", tag);
            }
            at = close + 1;
        }
        text_start = at;
    }
    check_escaped(page.substr(text_start));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "orvane-listing-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    folder = new fs::path(pattern);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    });
    for (std::string_view name :
         {"a\"<b>&'#?%\\.txt", "\xff\xfe not UTF-8", "ctl\x01\x1f\x7f", "%41 is A"}) {
        std::ofstream(*folder / std::string(name)) << "x";
    }
    fs::create_directory(*folder / "sub <dir> & 'more'");
    auto opened = orvane::platform::open_directory(folder->string());
    if (!opened) {
        std::fprintf(stderr, "listing_fuzz: the folder could not be opened\n");
        std::abort();
    }
    folder_handle = new orvane::platform::File(std::move(opened.value));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    std::string lossy;
    orvane::append_utf8_lossy(lossy, name);
    if (!orvane::is_valid_utf8(lossy)) fail("lossy output is not UTF-8", name);
    if (orvane::is_valid_utf8(name) && lossy != name)
        fail("lossy conversion changed valid text", name);

    std::string escaped;
    orvane::append_html_escaped(escaped, lossy);
    std::string unescaped;
    check_escaped(escaped, &unescaped);
    if (unescaped != lossy) fail("escaping does not undo", name);

    std::string target;
    orvane::append_link_encoded(target, "/folder/");
    orvane::append_link_encoded(target, lossy);
    check_encoded(target);
    std::string decoded;
    orvane::percent_decode(target, decoded);
    if (decoded != "/folder/" + lossy) fail("the link does not decode to its name", name);

    const std::string_view relative = orvane::trim_request_path(lossy);
    const std::string page = orvane::render_listing(*folder_handle, relative, {1, true});
    check_page(page);
    return 0;
}

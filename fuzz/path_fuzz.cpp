// Containment on a real tree: a request target goes through the handler's
// path steps (raw_path_of, percent_decode, trim_request_path) and
// SafePath::resolve, and through handle_request as a whole (with an open-file
// cache where the system gives change notification), against this tree made
// in a temporary folder at start:
//
//   base/a.txt, base/.hidden, base/sub/b.txt
//   base/in_file -> sub/b.txt         base/in_dir -> sub
//   base/out_file -> ../secret.txt    base/out_dir -> ../outside
//   base/up -> ..                     base/sub/back -> ../..
//   secret.txt, outside/secret.txt, basex/secret.txt  (outside the base)
//
// Every file outside the base holds the marker "SECRET"; no file inside does.
// Listings are on, with the index names "out_file" (a link leading out, to be
// skipped) and "b.txt", so folders answer with index files and listings too.
// Checked: an Inside outcome names an existing object by its canonical path,
// which is also the canonical path of the object it opened, lies within the
// canonical base and is none of the outside ones; the object's contents are
// not an outside file; and no answer of handle_request carries an outside
// file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/request_handler.hpp"
#include "serve/request_path.hpp"
#include "serve/safe_path.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker = "SECRET";

struct Tree {
    fs::path root;
    std::string canonical_base;
    std::shared_ptr<const orvane::SafePath> safe_path;
    orvane::Config settings;
    std::unique_ptr<orvane::ListingCache> listings;
    std::unique_ptr<orvane::OpenFileCache> file_cache;  // as a worker has one, when it can
};

Tree* tree = nullptr;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

void remove_tree() {
    if (tree) {
        std::error_code ignored;
        fs::remove_all(tree->root, ignored);
    }
}

[[noreturn]] void fail(const char* what, std::string_view target, std::string_view detail = {}) {
    std::fprintf(stderr, "path_fuzz: %s: target \"%.*s\" (%.*s)\n", what,
                 static_cast<int>(target.size()), target.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The first bytes of an open file.
std::string head_of(orvane::platform::Handle file) {
    std::string bytes(64, '\0');
    auto got = orvane::platform::read_at(file, bytes.data(), bytes.size(), 0);
    bytes.resize(got ? got.value : 0);
    return bytes;
}

bool names_outside(std::string_view canonical) {
    return !orvane::platform::is_within(canonical, tree->canonical_base) ||
           canonical.find("secret") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "orvane-path-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    tree = new Tree{pattern, {}, nullptr, {}, nullptr, nullptr};
    std::atexit(remove_tree);
    const fs::path& root = tree->root;
    const fs::path base = root / "base";
    fs::create_directories(base / "sub");
    fs::create_directories(root / "outside");
    fs::create_directories(root / "basex");
    write_file(base / "a.txt", "inside a");
    write_file(base / ".hidden", "inside hidden");
    write_file(base / "sub" / "b.txt", "inside b");
    write_file(root / "secret.txt", "SECRET top");
    write_file(root / "outside" / "secret.txt", "SECRET outside");
    write_file(root / "basex" / "secret.txt", "SECRET sibling");
    fs::create_symlink("sub/b.txt", base / "in_file");
    fs::create_directory_symlink("sub", base / "in_dir");
    fs::create_symlink("../secret.txt", base / "out_file");
    fs::create_directory_symlink("../outside", base / "out_dir");
    fs::create_directory_symlink("..", base / "up");
    fs::create_directory_symlink("../..", base / "sub" / "back");

    orvane::Config& settings = tree->settings;
    settings.enable_directory_listing = true;
    settings.directory_index = std::vector<std::string>{"out_file", "b.txt"};
    tree->listings =
        std::make_unique<orvane::ListingCache>(settings.cache.size, settings.cache.ttl);
    tree->file_cache = std::make_unique<orvane::OpenFileCache>(orvane::OpenFileCacheLimits{});
    if (!tree->file_cache->active()) tree->file_cache.reset();

    tree->canonical_base = fs::canonical(base).string();
    tree->safe_path = orvane::SafePath::create(base.string());
    if (!tree->safe_path || tree->safe_path->canonical_base() != tree->canonical_base) {
        std::fprintf(stderr, "path_fuzz: the base folder could not be set up\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    const std::string_view raw = orvane::raw_path_of(target);
    if (raw.empty()) fail("empty raw path", target);
    std::string decoded;
    orvane::percent_decode(raw, decoded);
    if (decoded.size() > raw.size()) fail("decoding grew the path", target);

    // The handler answers these 404 before any file-system call.
    if (decoded.find('\0') == std::string::npos && orvane::is_valid_utf8(decoded)) {
        const std::string_view relative = orvane::trim_request_path(decoded);
        if (relative.starts_with('/') || relative.starts_with('.') || relative.ends_with('/')) {
            fail("trimmed path keeps a leading dot or slash or a trailing slash", target, relative);
        }

        std::string canonical;
        orvane::Resolved resolved = tree->safe_path->resolve(relative, canonical);
        if (resolved.outcome == orvane::PathResolution::Inside) {
            if (names_outside(canonical)) fail("Inside names an outside path", target, canonical);
            auto real = orvane::platform::canonicalize(canonical);
            if (!real) fail("Inside names a path that does not exist", target, canonical);
            if (real.value != canonical) fail("Inside path is not canonical", target, canonical);
            std::string object_path;
            if (orvane::platform::canonical_path_of(resolved.object.get(), object_path) ||
                object_path != canonical) {
                fail("Inside path is not the open object's", target, object_path);
            }
            if (resolved.info.kind == orvane::platform::FileKind::Regular) {
                auto reopened = orvane::platform::reopen_for_reading(resolved.object.get());
                const orvane::platform::File& contents =
                    resolved.contents_open ? resolved.object : reopened.value;
                if (head_of(contents.get()).find(marker) != std::string::npos) {
                    fail("Inside opened an outside file", target, canonical);
                }
            }
        }
    }

    orvane::RequestHead head;
    head.method = "GET";
    head.target = target;
    const orvane::HandlerContext context{
        tree->settings, *tree->safe_path, *tree->listings, tree->file_cache.get(), {}};
    orvane::Response response = orvane::handle_request(head, "127.0.0.1", context);
    if (auto* body = std::get_if<orvane::FileBody>(&response.body)) {
        if (head_of(body->handle()).find(marker) != std::string::npos)
            fail("answered with an outside file", target);
    }
    return 0;
}

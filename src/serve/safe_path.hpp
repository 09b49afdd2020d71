// Keeps every answer of a binding inside its base folder: a request path is
// joined to the base folder, the object it names is opened (links, "." and
// ".." resolved), and it is allowed only when the canonical path of that open
// object lies within the canonical base folder, compared component by
// component. The caller serves through the same open object, so a name that
// changes between the test and the use cannot lead elsewhere. Immutable once
// built; shared read-only by all connections of its binding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace orvane {

enum class PathResolution { Inside, Missing, Outside };

struct Resolved {
    PathResolution outcome;
    std::error_code error;  // the system error of a Missing outcome
    // For Inside: the open object that was tested, what it is (kind Missing
    // when its metadata cannot be read), and whether its contents are open
    // for reading already (else platform::reopen_for_reading opens them).
    platform::File object;
    platform::FileInfo info;
    bool contents_open = false;
};

class SafePath {
public:
    // Canonicalises base; nullptr (with the system error in *error) when the
    // folder does not exist or cannot be canonicalised.
    static std::shared_ptr<const SafePath> create(std::string base,
                                                  std::error_code* error = nullptr);

    // Resolves a decoded, trimmed request path (possibly empty). For Inside,
    // canonical receives the canonical path. Blocking file-system calls: a
    // name without links is opened beneath the base folder directly (its
    // canonical path is then the lexical one); any other is opened with its
    // links followed and tested on the open object's canonical path.
    Resolved resolve(std::string_view relative, std::string& canonical) const;

    // Resolves name (an index file name: relative to folder, or absolute)
    // against an open folder inside the base folder, by the same rule.
    Resolved resolve_in(const platform::File& folder, std::string_view folder_path,
                        const std::string& name, std::string& canonical) const;

    const std::string& base_path() const { return base_path_; }
    const std::string& canonical_base() const { return canonical_base_; }
    // The open base folder (none when the base is not a folder).
    const platform::File& base_folder() const { return folder_; }

private:
    SafePath(std::string base, std::string canonical, platform::File folder)
        : base_path_(std::move(base)),
          canonical_base_(std::move(canonical)),
          folder_(std::move(folder)) {}

    // Opens what name names (links followed) and tests the open object.
    Resolved resolve_object(platform::Handle folder, const std::string& name,
                            std::string& canonical) const;

    std::string base_path_;
    std::string canonical_base_;
    platform::File folder_;  // the base folder, for names opened beneath it
};

}  // namespace orvane

// The Response value that the handler returns and the response writer
// writes: a status, up to six fields of its own, any number of fields whose
// texts outlive it (configured fields, constant texts) and a body that is a
// text in memory or a stretch of an open file. The writer adds the fields it owns (connection,
// content-length, date); content-length always gives the body's length, and
// the handler only says where it goes among its fields
// (mark_content_length).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.hpp"

namespace orvane {

// A header value: up to inline_size characters (a date, a tag, a range, a
// usual content type) are stored inline, a longer value (a location) in a
// text of its own. Every answer carries six of these in the frame of the
// coroutine that sends it, so they are kept small.
class FieldValue {
public:
    static constexpr std::size_t inline_size = 55;

    FieldValue() = default;
    FieldValue(std::string_view text);  // NOLINT: implicit on purpose
    std::string_view view() const {
        return long_ ? std::string_view(*long_) : std::string_view(data_.data(), size_);
    }

private:
    std::shared_ptr<const std::string> long_;
    std::array<char, inline_size> data_{};
    std::uint8_t size_ = 0;
};

struct HeaderField {
    std::string_view name;  // mixed case; the writer writes it in lower case
    FieldValue value;
};

// A field whose name and value outlive the answer: a configured field, or a
// constant text. Only answers that carry one pay for the list.
struct LastingField {
    std::string_view name;  // mixed case; the writer writes it in lower case
    std::string_view value;
};

// A file the open-file cache keeps open between requests, with its whole
// contents when it is small, or else mapped where the system can, so that a
// small part of it is sent with no read; shared with the answers that send
// from it.
struct SharedFile {
    platform::File file;
    std::optional<std::string> contents;
    platform::FileMapping mapping;
};

// Where a file body comes from: a file opened for this answer alone, or one
// that the open-file cache keeps open.
struct FileSource {
    FileSource() = default;
    FileSource(platform::File file) : owned(std::move(file)) {}  // NOLINT: implicit on purpose
    FileSource(std::shared_ptr<const SharedFile> file)
        : shared(std::move(file)) {}  // NOLINT: implicit on purpose
    platform::Handle handle() const { return shared ? shared->file.get() : owned.get(); }

    platform::File owned;
    std::shared_ptr<const SharedFile> shared;
};

// A file body: count bytes of an open file from offset.
struct FileBody {
    FileSource source;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    platform::Handle handle() const { return source.handle(); }
    // The whole file's bytes when the cache holds them, else nullptr.
    const std::string* held_contents() const {
        return source.shared && source.shared->contents ? &*source.shared->contents : nullptr;
    }
    // Where the body starts in the file's mapping, when the cache keeps one
    // that covers it, else nullptr. Only a send may copy from there.
    const char* mapped_body() const {
        if (!source.shared) return nullptr;
        const platform::FileMapping& mapping = source.shared->mapping;
        if (offset > mapping.size() || count > mapping.size() - offset) return nullptr;
        return mapping.data() + offset;
    }
};

struct Response {
    std::uint16_t status = 200;
    // A 206 with every optional field has six.
    std::array<HeaderField, 6> headers{};
    std::uint8_t header_count = 0;
    // Written after headers, in their order.
    std::vector<LastingField> lasting_fields;
    // In-memory bodies are a constant text or a shared immutable page; a file
    // body is streamed.
    std::variant<std::string_view, std::shared_ptr<const std::string>, FileBody> body;

    void add_header(std::string_view name, std::string_view value);
    // The place of the content-length field among the fields added so far;
    // the writer fills in the body's length.
    void mark_content_length() { add_header("Content-Length", {}); }
    // name and value must outlive the answer.
    void add_lasting_field(std::string_view name, std::string_view value) {
        lasting_fields.push_back({name, value});
    }
    bool has_file_body() const { return std::holds_alternative<FileBody>(body); }
    // The in-memory body (empty for a file body).
    std::string_view memory_body() const;
    // The bytes of the body, in memory or in the file.
    std::uint64_t body_length() const;
};

// The standard reason phrase of a status code ("Not Found").
std::string_view reason_phrase(unsigned status);
// True for a status whose answer has no content and so no content-length of
// its own (304: RFC 9110 section 15.4.5).
bool status_has_no_content(unsigned status);

}  // namespace orvane

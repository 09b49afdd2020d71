// serve_file: answers with the content of one file, whole (200), in part
// (206) or not at all (416), by the request's Range field when a header map
// is given. The answer carries the open file and the stretch to send; the
// connection sends it from there, or from the bytes the open-file cache holds
// of a small file it keeps. Built-in resource paths fall back to their
// compiled-in copies when no file of that name can be opened. As configured,
// 200 and 206 also carry a Content-Type, and with a header map Last-Modified
// and ETag, tested by If-Match and If-Unmodified-Since (412), If-None-Match
// and If-Modified-Since (304) and If-Range (the whole file when it does not
// hold). Thread-safe; opening and reading metadata block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "serve/responses.hpp"

namespace orvane {

// What a file answer carries beyond the bare one; nothing by default.
struct FileAnswerOptions {
    std::optional<std::string_view> content_type;  // on 200 and 206
    bool validators = false;                       // Last-Modified, ETag and the conditional fields
    // The wall clock in seconds since 1970, read once per answer with validators.
    std::int64_t (*wall_seconds)() = &platform::wall_clock_seconds;
};

// path: absolute, or relative to the working directory. headers: the request
// whose Range and conditional fields apply, or nullptr for none.
Response serve_file(const std::string& path, const RequestHead* headers,
                    const FileAnswerOptions& options = {});

// serve_file from the outcome of opening path some other way (for example
// through an object already tested for containment): the same answers and
// log lines as serve_file.
Response serve_opened_file(const std::string& path, platform::Result<platform::File> opened,
                           const RequestHead* headers, const FileAnswerOptions& options = {});

// A built-in file (path: its resource path) as serve_file answers it without
// a header map (Range ignored: the program's own files), with a strong ETag
// made from the bytes sent, tested by If-Match (412) and If-None-Match (304).
// The tag does not depend on which copy is sent, so there is no
// Last-Modified: the compiled-in copy has no date of its own.
Response serve_builtin_file(const std::string& path, const RequestHead& request,
                            const FileAnswerOptions& options = {});

// serve_file for a file already open (by this answer, or kept open by the
// open-file cache), whose metadata was read from the open file.
Response serve_open_file(FileSource file, const platform::FileInfo& info,
                         const RequestHead* headers, const FileAnswerOptions& options = {});

}  // namespace orvane

// serve_file: answers with the content of one file, whole (200), in part
// (206) or not at all (416), by the request's Range field when a header map
// is given. The file is opened read-only and streamed from disk by the
// connection; nothing of it is held in memory. Built-in resource paths fall
// back to their compiled-in copies when no file of that name can be opened.
#pragma once

#include <string>

#include "request.hpp"
#include "responses.hpp"

namespace orvane {

// path: absolute, or relative to the working directory. headers: the request
// whose Range field applies, or nullptr for none.
Response serve_file(const std::string& path, const RequestHead* headers);

// serve_file from the outcome of opening path some other way (for example
// through an object already tested for containment): the same answers and
// log lines as serve_file.
Response serve_opened_file(const std::string& path, platform::Result<platform::File> opened,
                           const RequestHead* headers);

// serve_file for a file already open, whose length was read from the open file.
Response serve_open_file(platform::File file, std::uint64_t file_length, const RequestHead* headers);

}  // namespace orvane

// Records each write made to one of the process's standard streams as one
// message: while it lives, the stream's descriptor is the sending end of a
// local packet socket, so that the tests see how output was cut into writes,
// not only the bytes. Linux only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

class WriteRecorder {
public:
    // fd: 1 (standard output) or 2 (standard error).
    explicit WriteRecorder(int fd);
    ~WriteRecorder();
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    // The writes made since the last call, one text per write.
    std::vector<std::string> writes();
    // The next write, waiting for it up to limit.
    std::optional<std::string> next_write(std::chrono::milliseconds limit);

private:
    int fd_;
    int saved_ = -1;
    int reader_ = -1;
};

}  // namespace orvane::test

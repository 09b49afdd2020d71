/*
 * Makes a quoted entity tag from content bytes, given either in memory or through an open file.
 * Both routes run the same hash from the same start value, so equal bytes give equal tags wherever
 * they come from. For a file, a small table shared by the whole process and guarded by a mutex is
 * asked first; only on a miss is the content read, and the result is stored if the metadata still
 * matches afterwards.
 */
#include "serve/content_tag.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace orvane {

namespace {

constexpr std::uint64_t fnv_offset_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

// Takes the hash so far, so chunks can be chained: hashing "ab" and then "c" gives the same value
// as "abc".
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const char byte : bytes) {
        // Through unsigned char, as a negative char would be sign-extended and flip the upper 56
        // bits too.
        hash ^= static_cast<unsigned char>(byte);
        hash *= fnv_prime;
    }
    return hash;
}

ContentTag tag_of_hash(std::uint64_t hash) {
    constexpr char digits[] = "0123456789abcdef";
    ContentTag tag;
    tag.text[0] = '"';
    // Fills from the right, lowest four bits first, which keeps leading zeros: 0x2f becomes
    // fourteen zeros and then "2f".
    for (int i = 16; i >= 1; --i, hash >>= 4) tag.text[i] = digits[hash & 0xf];
    tag.text[17] = '"';
    return tag;
}

// What tells one state of a file from another, as far as its metadata can.
struct FileState {
    std::uint64_t device = 0;
    std::uint64_t identity = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    std::uint64_t length = 0;
    bool operator==(const FileState&) const = default;
};

FileState state_of(const platform::FileInfo& info) {
    return {info.device, info.identity, info.modified_seconds, info.modified_nanoseconds,
            info.length};
}

// The tags of the files read last: a few, as only the built-in files' copies
// come here; the oldest is replaced first.
class RememberedTags {
public:
    std::optional<ContentTag> find(const FileState& state) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count_; ++i) {
            if (entries_[i].state == state) return entries_[i].tag;
        }
        return std::nullopt;
    }
    void remember(const FileState& state, const ContentTag& tag) {
        std::lock_guard lock(mutex_);
        entries_[next_] = {state, tag};
        // Wraps from 7 to 0, so the ninth tag overwrites the first.
        next_ = (next_ + 1) % entries_.size();
        if (count_ < entries_.size()) ++count_;
    }

private:
    struct Entry {
        FileState state;
        ContentTag tag;
    };
    std::mutex mutex_;
    std::array<Entry, 8> entries_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

RememberedTags& remembered_tags() {
    static RememberedTags tags;
    return tags;
}

}  // namespace

ContentTag content_tag_of(std::string_view bytes) {
    return tag_of_hash(fnv1a(fnv_offset_basis, bytes));
}

std::optional<ContentTag> content_tag_of_file(platform::Handle file,
                                              const platform::FileInfo& info) {
    const FileState before = state_of(info);
    if (auto known = remembered_tags().find(before)) return known;
    std::uint64_t hash = fnv_offset_basis;
    std::array<char, 16 * 1024> buffer;
    for (std::uint64_t offset = 0; offset < info.length;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), info.length - offset));
        const platform::Result<std::size_t> got =
            platform::read_at(file, buffer.data(), wanted, offset);
        // Zero bytes before info.length means the file has shrunk; without this exit offset would
        // stop advancing and the loop would not end.
        if (!got || got.value == 0) return std::nullopt;
        hash = fnv1a(hash, std::string_view(buffer.data(), got.value));
        offset += got.value;
    }
    const ContentTag tag = tag_of_hash(hash);
    // A file changed while it was read is tagged for this answer only.
    const platform::Result<platform::FileInfo> after = platform::file_info(file);
    if (after && state_of(after.value) == before) remembered_tags().remember(before, tag);
    return tag;
}

}  // namespace orvane

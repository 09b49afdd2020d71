#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/platform.hpp"

namespace orvane {
namespace {

// Where the allocator keeps freed pages (glibc) and the process's resident
// size can be read (Linux). AddressSanitizer brings an allocator of its own.
#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)

// Resident bytes of this process, in pages of 4 KiB.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

TEST(PlatformMemory, FreedPagesInsideTheHeapGoBackToTheSystem) {
    // 32 MiB in small blocks, then one block kept after them: once freed, the
    // blocks lie inside the heap, below memory still in use, where the
    // allocator keeps them until asked to give them back.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 32768; ++i) {
        blocks.push_back(std::make_unique<char[]>(1000));
        std::memset(blocks.back().get(), 1, 1000);
    }
    auto kept = std::make_unique<char[]>(1000);
    std::memset(kept.get(), 1, 1000);
    blocks.clear();
    blocks.shrink_to_fit();
    const std::size_t before = resident_bytes();
    platform::return_free_memory();
    const std::size_t after = resident_bytes();
    EXPECT_GE(before, after + (16u << 20)) << before << " -> " << after;
}

#endif

}  // namespace
}  // namespace orvane

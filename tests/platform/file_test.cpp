// File, the owner of an open handle: written once for every platform, so this
// file is built into the Linux suite and into the Windows platform tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// Whether handle still refers to an open object. Nothing is opened between a
// close and this question, so the system cannot have reused the handle.
bool is_open(Handle handle) {
    return static_cast<bool>(file_info(handle));
}

class FileOwnership : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("orvane_file_test_" + std::to_string(std::random_device{}()));
        std::ofstream(path_) << "x";
    }
    void TearDown() override { std::filesystem::remove(path_); }

    File open() {
        Result<File> opened = open_for_reading(path_.string());
        EXPECT_TRUE(opened) << opened.error.message();
        return std::move(opened.value);
    }

    std::filesystem::path path_;
};

TEST_F(FileOwnership, MovesHandOverAndReleaseLetsGoWithoutClosing) {
    File first = open();
    const Handle handle = first.get();
    ASSERT_TRUE(is_open(handle));

    File second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), handle);
    File& same = second;
    second = std::move(same);
    EXPECT_EQ(second.get(), handle);
    EXPECT_TRUE(is_open(handle));

    const Handle released = second.release();
    EXPECT_FALSE(second);
    EXPECT_EQ(released, handle);
    EXPECT_TRUE(is_open(released));
    { File owner(released); }
    EXPECT_FALSE(is_open(released));
}

TEST_F(FileOwnership, AssignmentAndDestructionClose) {
    File kept = open();
    File replaced = open();
    const Handle moved = kept.get();
    const Handle old = replaced.get();

    replaced = std::move(kept);
    EXPECT_FALSE(is_open(old));
    EXPECT_EQ(replaced.get(), moved);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(moved));

    { File last = std::move(replaced); }
    EXPECT_FALSE(is_open(moved));
}

// An open that fails leaves no owner and the system's error of that open.
TEST_F(FileOwnership, AFailedOpenOwnsNothing) {
    const Result<File> missing = open_for_reading(path_.string() + ".missing");
    EXPECT_FALSE(missing);
    EXPECT_TRUE(names_nothing(missing.error)) << missing.error.message();
    EXPECT_FALSE(missing.value);
}

}  // namespace
}  // namespace orvane::platform

#include "serve/content_tag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/server_process.hpp"

namespace orvane {
namespace {

TEST(ContentTag, IsTheQuotedFnv1aHashOfTheBytes) {
    // The published 64-bit FNV-1a test vectors.
    const std::pair<std::string, std::string_view> cases[] = {
        {"", "\"cbf29ce484222325\""},
        {"a", "\"af63dc4c8601ec8c\""},
        {"foobar", "\"85944171f73967e8\""},
        {std::string("\0", 1), "\"af63bd4c8601b7df\""},
    };
    for (const auto& [bytes, tag] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(content_tag_of(bytes).view(), tag);
    }
}

class ContentTagOfFile : public ::testing::Test {
protected:
    platform::FileInfo info_of(const platform::File& file) {
        auto info = platform::file_info(file.get());
        EXPECT_TRUE(info);
        return info.value;
    }
    platform::File open(const std::string& name) {
        auto opened = platform::open_for_reading(tree_.path(name));
        EXPECT_TRUE(opened) << name;
        return std::move(opened.value);
    }
    void set_modified(const std::string& name, long nanoseconds) {
        const timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, tree_.path(name).c_str(), times, 0), 0);
    }

    test::TempTree tree_;
};

// The tag of a file is that of its bytes, read in more than one piece; a
// rewrite in place of the same length (with the modification time it brings)
// gives the new tag at once, though the old one is remembered.
TEST_F(ContentTagOfFile, FollowsTheBytesAcrossChanges) {
    const std::string big = test::offset_pattern(100000);
    tree_.write("big.bin", big);
    platform::File file = open("big.bin");
    EXPECT_EQ(content_tag_of_file(file.get(), info_of(file))->view(), content_tag_of(big).view());

    tree_.write("page.html", "first");
    set_modified("page.html", 1);
    platform::File first = open("page.html");
    EXPECT_EQ(content_tag_of_file(first.get(), info_of(first))->view(),
              content_tag_of("first").view());
    // Rewritten in place: same identity and length, a later time.
    tree_.write("page.html", "FIRST");
    set_modified("page.html", 2);
    platform::File second = open("page.html");
    EXPECT_EQ(content_tag_of_file(second.get(), info_of(second))->view(),
              content_tag_of("FIRST").view());
}

// Bytes that cannot all be read (the file shrank after its length was read,
// or a folder) give no tag rather than the tag of a part.
TEST_F(ContentTagOfFile, NoTagForBytesThatCannotAllBeRead) {
    tree_.write("shrinks.txt", "0123456789");
    platform::File file = open("shrinks.txt");
    const platform::FileInfo before = info_of(file);
    tree_.write("shrinks.txt", "01234");
    EXPECT_FALSE(content_tag_of_file(file.get(), before));

    tree_.folder("folder");
    platform::File folder = open("folder");
    platform::FileInfo info = info_of(folder);
    info.length = 10;
    EXPECT_FALSE(content_tag_of_file(folder.get(), info));
}

}  // namespace
}  // namespace orvane

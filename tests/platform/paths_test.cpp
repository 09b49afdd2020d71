/*
 * Checks the lexical path helpers under POSIX rules: joining, appending with a floor, containment
 * in a base, and the last component. The helpers are given plain strings and the tests open
 * nothing, so the paths named here need not exist. Each table row is traced with its inputs, so
 * that a failure shows which row broke. On Windows the whole body is compiled out and no test
 * remains.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane::platform {
namespace {

#if !defined(_WIN32)
// POSIX rules: "/" alone separates; "\" belongs to a name.

TEST(PlatformPaths, JoinPosix) {
    struct Case {
        std::string_view base, relative, expected;
    };
    const Case cases[] = {
        {"/srv/www", "a.txt", "/srv/www/a.txt"},
        {"/srv/www/", "a.txt", "/srv/www/a.txt"},
        {"/srv/www", "docs/index.html", "/srv/www/docs/index.html"},
        {"/", "a", "/a"},
        {"www", "a", "www/a"},  // a relative base stays relative
        {"/srv/www", "", "/srv/www/"},
        {"/srv/www/", "", "/srv/www/"},
        {"/srv/www", "/etc/index.html", "/etc/index.html"},  // an absolute name replaces the base
        {"/srv/www", "a\\b", "/srv/www/a\\b"},
        {"/srv/www", "..", "/srv/www/.."},  // joining is not resolving
    };
    // Shared by all rows and filled at first: join must replace what out holds, since appending
    // would leave "left over" in front of the first result.
    std::string out = "left over";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.relative));
        join(out, c.base, c.relative);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PlatformPaths, AppendLexicallyPosix) {
    struct Case {
        std::string_view start;
        // A length within start that ".." may not cut below: 8 is the size of "/srv/www", and 1
        // keeps the slash of the root.
        std::size_t stop;
        std::string_view name, expected;
    };
    const Case cases[] = {
        {"/srv/www", 8, "a.txt", "/srv/www/a.txt"},
        {"/srv/www", 8, "", "/srv/www"},
        {"/srv/www", 8, ".", "/srv/www"},
        {"/srv/www", 8, "docs//./b.txt", "/srv/www/docs/b.txt"},
        {"/srv/www", 8, "docs/../a.txt", "/srv/www/a.txt"},
        {"/srv/www", 8, "docs/..", "/srv/www"},
        {"/srv/www", 8, "../../a", "/srv/www/a"},  // never above stop
        {"/srv/www", 8, "docs/", "/srv/www/docs"},
        {"/srv/www/docs", 8, "..", "/srv/www"},  // stop lies before what out already holds
        {"/srv/www/docs", 8, "../../x", "/srv/www/x"},
        {"/", 1, "a", "/a"},
        {"/", 1, "a/../..", "/"},
        {"/srv/www", 8, "a\\..\\b", "/srv/www/a\\..\\b"},  // a backslash is part of a name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + std::string(c.name));
        // The helper edits its argument in place. With "/srv/www/docs", stop 8 and "../../x", the
        // first ".." drops "docs", the second finds nothing above the floor to drop, and "x" is
        // added: "/srv/www/x".
        std::string out(c.start);
        append_lexically(out, c.name, c.stop);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PlatformPaths, IsWithinComparesWholeComponentsPosix) {
    struct Case {
        std::string_view path, base;
        bool within;
    };
    // A bare prefix test would put "/srv/www2" inside "/srv/www". After the base the path must end
    // or go on with a slash, except for "/", which already ends in one.
    const Case cases[] = {
        {"/srv/www", "/srv/www", true},
        {"/srv/www/a", "/srv/www", true},
        {"/srv/www/a/b", "/srv/www", true},
        {"/srv/www2", "/srv/www", false},
        {"/srv/ww", "/srv/www", false},
        {"/srv", "/srv/www", false},
        {"/SRV/www", "/srv/www", false},  // byte for byte
        {"/srv/www\\a", "/srv/www", false},
        {"/anything", "/", true},
        {"/", "/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.base));
        EXPECT_EQ(is_within(c.path, c.base), c.within);
    }
}

TEST(PlatformPaths, FileNameAndSeparatorsPosix) {
    EXPECT_EQ(preferred_separator(), '/');
    EXPECT_TRUE(is_separator('/'));
    EXPECT_FALSE(is_separator('\\'));
    struct Case {
        std::string_view path, name;
    };
    // The name is what follows the last slash: empty after a trailing slash, and the whole path
    // where there is no slash.
    const Case cases[] = {
        {"/srv/www/a.tar.gz", "a.tar.gz"}, {"a.txt", "a.txt"},           {"/srv/www/", ""},
        {"/srv/dir.d/file", "file"},       {"dir\\a.txt", "dir\\a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_of(c.path), c.name);
    }
}
#endif

}  // namespace
}  // namespace orvane::platform

/*
 * Resolves relative names against a base folder in a real temporary tree and checks whether each
 * lands inside it, outside it or nowhere. The tree has links to files and folders on both sides of
 * the base, since the answer depends on where a name leads and not on how it is spelt. A second
 * test expects a base that does not exist to be refused with an error.
 */
#include "serve/safe_path.hpp"

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace orvane {
namespace {

TEST(SafePath, ContainmentOnARealTree) {
    test::TempTree tree;
    tree.write("www/a.txt", "a");
    tree.write("www/docs/b.txt", "b");
    tree.write("www2/secret.txt", "s");
    tree.write("outside.txt", "o");
    tree.link("www/in-link", tree.path("www/docs/b.txt"));
    tree.link("www/out-link", tree.path("outside.txt"));
    tree.link("www/dangling", tree.path("nothing-here"));
    tree.link("www/sibling", tree.path("www2"));

    auto safe_path = SafePath::create(tree.path("www"));
    ASSERT_TRUE(safe_path);
    // This equality relies on TempTree resolving links in its own root; otherwise a linked
    // temporary folder would make the two differ.
    EXPECT_EQ(safe_path->canonical_base(), tree.path("www"));

    struct Case {
        std::string relative;
        PathResolution outcome;
        std::string canonical;  // for Inside
    };
    // Leaving the base counts as Outside only if the target exists: "docs/../../outside.txt" is
    // there, "docs/../../nothing.txt" is not and so is Missing.
    const Case cases[] = {
        {"", PathResolution::Inside, tree.path("www")},
        {"a.txt", PathResolution::Inside, tree.path("www/a.txt")},
        {"docs/../a.txt", PathResolution::Inside, tree.path("www/a.txt")},
        {"docs//./b.txt", PathResolution::Inside, tree.path("www/docs/b.txt")},
        {"docs/..", PathResolution::Inside, tree.path("www")},
        {"in-link/../a.txt", PathResolution::Missing, ""},  // a file is no folder to leave
        {"nope/../a.txt", PathResolution::Missing, ""},     // ".." only through existing folders
        {"missing.txt", PathResolution::Missing, ""},
        {"in-link", PathResolution::Inside, tree.path("www/docs/b.txt")},
        {"out-link", PathResolution::Outside, ""},
        {"dangling", PathResolution::Missing, ""},
        {"sibling/secret.txt", PathResolution::Outside, ""},
        {"../www2/secret.txt", PathResolution::Outside, ""},  // named like the base plus a suffix
        {"docs/../../outside.txt", PathResolution::Outside, ""},
        {"docs/../../nothing.txt", PathResolution::Missing, ""},
        {"a.txt/x", PathResolution::Missing, ""},
    };
    // Reused by all cases, so it is compared only after an Inside outcome.
    std::string canonical;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        Resolved resolved = safe_path->resolve(c.relative, canonical);
        EXPECT_EQ(resolved.outcome, c.outcome);
        if (c.outcome == PathResolution::Inside) {
            EXPECT_EQ(canonical, c.canonical);
        }
        // Missing has to bring the error that caused it; nothing is asked of the error for
        // Outside.
        if (c.outcome == PathResolution::Missing) {
            EXPECT_TRUE(resolved.error);
        }
    }
}

TEST(SafePath, MissingBaseIsRefusedWithItsError) {
    test::TempTree tree;
    tree.write("www/a.txt", "a");
    std::error_code error;
    EXPECT_FALSE(SafePath::create(tree.path("no-such-folder"), &error));
    EXPECT_EQ(platform::error_kind(error), "NotFound") << error.message();
}

}  // namespace
}  // namespace orvane

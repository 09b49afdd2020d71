/*
 * Checks that the cache of open files answers from what it has kept and drops an entry as soon as
 * the file or its path changes. The tests call keep to load a name below a SafePath, alter the
 * real tree, and then call find, which returns null for anything dropped or never kept. Size and
 * watch counts are compared alongside, so that an entry cannot leave a watch behind. The last test
 * replaces the clock and records the sweep requests, which lets idle times be checked without
 * waiting.
 */
#include "serve/open_file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/server_process.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the change is complete when the
// function returns.
void append_to(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Mode "r+b" neither truncates nor creates, so the same file keeps its identity. With text as long
// as the old contents its size stays the same too, and a comparison of lengths would miss the
// change. A failed ASSERT leaves only this helper, not the calling test.
void overwrite_in_place(const std::string& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

class OpenFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write("www/a.txt", "alpha");
        tree_.write("www/docs/deep/b.txt", "bravo");
        // Large enough to be kept open without its bytes being held in memory, unlike the
        // five-byte files.
        tree_.write("www/big.bin", std::string(40000, 'x'));
        tree_.write("outside.txt", "outside");
        // Created after the files because it binds to the existing folder; a failed assertion here
        // makes GoogleTest skip the test body.
        safe_path_ = SafePath::create(tree_.path("www"));
        ASSERT_TRUE(safe_path_);
    }

    OpenFileCache make_cache(OpenFileCacheLimits limits = {}) { return OpenFileCache(limits); }

    test::TempTree tree_;
    std::shared_ptr<const SafePath> safe_path_;
};

TEST_F(OpenFileCacheTest, KeepsWhatWasServedAndAnswersFromIt) {
    OpenFileCache cache({});
    ASSERT_TRUE(cache.active());
    // A lookup alone does not load anything: a name is found only after keep.
    EXPECT_EQ(cache.find(*safe_path_, "a.txt"), nullptr);
    cache.keep(*safe_path_, "a.txt");
    cache.keep(*safe_path_, "docs/deep/b.txt");
    cache.keep(*safe_path_, "big.bin");

    const CachedFile* a = cache.find(*safe_path_, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->canonical, tree_.path("www/a.txt"));
    EXPECT_EQ(a->info.length, 5u);
    ASSERT_TRUE(a->file->contents);
    EXPECT_EQ(*a->file->contents, "alpha");

    const CachedFile* b = cache.find(*safe_path_, "docs/deep/b.txt");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->canonical, tree_.path("www/docs/deep/b.txt"));

    const CachedFile* big = cache.find(*safe_path_, "big.bin");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->info.length, 40000u);
    EXPECT_FALSE(big->file->contents) << "only small files are held in memory";
    EXPECT_TRUE(big->file->file);

    // Another binding of the same folder is another key.
    auto other = SafePath::create(tree_.path("www"));
    EXPECT_EQ(cache.find(*other, "a.txt"), nullptr);
}

// A name qualifies when it is the direct spelling of a regular file: no link in any position, no
// "." or "..", no doubled slash. Both links point inside www, so they are turned down for being
// links and not for leading outside.
TEST_F(OpenFileCacheTest, NamesThatAreNotPlainAreNotKept) {
    tree_.link("www/in-link", tree_.path("www/a.txt"));
    tree_.link("www/dir-link", tree_.path("www/docs"));
    OpenFileCache cache({});
    for (const char* name : {"in-link", "dir-link/deep/b.txt", "docs/../a.txt", "docs//deep/b.txt",
                             "./a.txt", "docs", "missing.txt"}) {
        SCOPED_TRACE(name);
        cache.keep(*safe_path_, name);
        EXPECT_EQ(cache.find(*safe_path_, name), nullptr);
    }
    // A null from find could also mean that an entry was stored and then dropped; the size shows
    // that nothing remains.
    EXPECT_EQ(cache.size(), 0u);
}

// Every change kind that can alter an answer drops the entry before its next use.
TEST_F(OpenFileCacheTest, EveryChangeOnThePathDropsTheEntry) {
    struct Case {
        const char* what;
        const char* relative;
        // Runs between two lookups. The lambdas capture the path strings by reference, which stay
        // valid because the strings outlive the table.
        std::function<void()> change;
    };
    const std::string a = tree_.path("www/a.txt");
    const std::string b = tree_.path("www/docs/deep/b.txt");
    // An open file remains readable after it is deleted, renamed or has its permissions removed,
    // so the cache cannot learn of these by reading. The hard-link case writes through a name
    // outside www, which calls for a watch on the file itself and not just on the folders. The
    // folder cases change a parent and leave b.txt untouched.
    const Case cases[] = {
        {"write in place", "a.txt", [&] { overwrite_in_place(a, "ALPHA"); }},
        {"truncation", "a.txt", [&] { fs::resize_file(a, 2); }},
        {"append", "a.txt", [&] { append_to(a, "!"); }},
        {"replaced by rename", "a.txt",
         [&] {
             tree_.write("www/new.txt", "new");
             fs::rename(tree_.path("www/new.txt"), a);
         }},
        {"deleted", "a.txt", [&] { fs::remove(a); }},
        {"permission change", "a.txt", [&] { ::chmod(a.c_str(), 0); }},
        {"replaced by a link", "a.txt",
         [&] {
             fs::remove(a);
             tree_.link("www/a.txt", tree_.path("outside.txt"));
         }},
        {"written through another hard link", "a.txt",
         [&] { overwrite_in_place(tree_.path("hard.txt"), "HARD!"); }},
        {"folder on the path renamed", "docs/deep/b.txt",
         [&] { fs::rename(tree_.path("www/docs"), tree_.path("www/docs2")); }},
        {"folder on the path removed", "docs/deep/b.txt",
         [&] { fs::remove_all(tree_.path("www/docs/deep")); }},
        {"folder on the path replaced by a link", "docs/deep/b.txt",
         [&] {
             fs::rename(tree_.path("www/docs/deep"), tree_.path("deep-moved"));
             tree_.link("www/docs/deep", tree_.path("deep-moved"));
         }},
        {"folder permission change", "docs/deep/b.txt",
         [&] { ::chmod(tree_.path("www/docs").c_str(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree state for each case.
        fs::remove_all(tree_.path("www"));
        fs::remove_all(tree_.path("deep-moved"));
        fs::remove(tree_.path("hard.txt"));
        tree_.write("www/a.txt", "alpha");
        tree_.write("www/docs/deep/b.txt", "bravo");
        fs::create_hard_link(a, tree_.path("hard.txt"));  // outside the base folder
        // www has just been created anew, so each round binds its own SafePath instead of using
        // the one from SetUp.
        auto safe_path = SafePath::create(tree_.path("www"));
        ASSERT_TRUE(safe_path);
        OpenFileCache cache({});
        cache.keep(*safe_path, c.relative);
        ASSERT_NE(cache.find(*safe_path, c.relative), nullptr);
        ASSERT_NE(cache.find(*safe_path, c.relative), nullptr)
            << "kept entries stay while nothing changes";
        c.change();
        EXPECT_EQ(cache.find(*safe_path, c.relative), nullptr);
        // The lookup itself removed the stale entry; no sweep was needed.
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(cache.watch_count(), 0u) << "watches go with the last entry that needs them";
        ::chmod(tree_.path("www/docs").c_str(), 0755);
    }
}

// Both changes happen in folders the path crosses, www and docs, but under names that are not its
// next step. Dropping on any event in a watched folder would fail here.
TEST_F(OpenFileCacheTest, ChangesBesideThePathKeepTheEntry) {
    OpenFileCache cache({});
    cache.keep(*safe_path_, "docs/deep/b.txt");
    append_to(tree_.path("www/a.txt"), "more");  // another file's contents
    tree_.write("www/docs/new.txt", "n");        // a new name in a folder on the path
    EXPECT_NE(cache.find(*safe_path_, "docs/deep/b.txt"), nullptr);
}

TEST_F(OpenFileCacheTest, LimitsOnEntriesWatchesAndHeldBytes) {
    {
        OpenFileCacheLimits limits;
        limits.entries = 2;
        OpenFileCache cache(limits);
        cache.keep(*safe_path_, "a.txt");
        cache.keep(*safe_path_, "big.bin");
        // Without this lookup a.txt would be the oldest of the two and the third keep would push
        // it out instead of big.bin.
        ASSERT_NE(cache.find(*safe_path_, "a.txt"), nullptr);  // now the most recently used
        cache.keep(*safe_path_, "docs/deep/b.txt");
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_NE(cache.find(*safe_path_, "a.txt"), nullptr);
        EXPECT_EQ(cache.find(*safe_path_, "big.bin"), nullptr)
            << "the least recently used goes first";
    }
    {
        // A file needs the base folder's watch and its own: one is too few.
        OpenFileCacheLimits limits;
        limits.watches = 1;
        OpenFileCache cache(limits);
        cache.keep(*safe_path_, "a.txt");
        // When the watches cannot all be had, the file is not kept at all, and the one already
        // taken is given back.
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(cache.watch_count(), 0u);
    }
    {
        OpenFileCacheLimits limits;
        // "alpha" has five bytes, over a budget of three. The limit affects only the copy in
        // memory; the entry itself is still kept.
        limits.held_bytes = 3;
        OpenFileCache cache(limits);
        cache.keep(*safe_path_, "a.txt");
        const CachedFile* a = cache.find(*safe_path_, "a.txt");
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->file->contents) << "kept open, but its bytes are over the budget";
    }
}

TEST_F(OpenFileCacheTest, LostNotificationsDropEverything) {
    // Read from the running system, since the length of the queue is a setting there and a fixed
    // number might not overflow it.
    const unsigned long queue_limit = test::notification_queue_limit();
    OpenFileCache cache({});
    cache.keep(*safe_path_, "a.txt");
    cache.keep(*safe_path_, "docs/deep/b.txt");
    ASSERT_EQ(cache.size(), 2u);
    // Renames in a folder that only b.txt's path crosses, with nothing read
    // meanwhile, until the system's queue overflows; a.txt's own change comes
    // after, so only the overflow tells of it.
    const std::string x = tree_.path("www/docs/x"), y = tree_.path("www/docs/y");
    tree_.write("www/docs/x", "");
    // Even rounds rename x to y and odd rounds rename back, so the source always exists. The loop
    // runs queue_limit + 1 times and each rename leaves at least one notification, which is enough
    // to overflow when none are read.
    for (unsigned long i = 0; i <= queue_limit; ++i) {
        fs::rename(i % 2 ? y : x, i % 2 ? x : y);
    }
    overwrite_in_place(tree_.path("www/a.txt"), "ALPHA");
    EXPECT_EQ(cache.find(*safe_path_, "a.txt"), nullptr);
    // After an overflow it is unknown which changes were lost, so b.txt goes as well although
    // nothing happened to it.
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.watch_count(), 0u);
    // A new watch instance serves again.
    cache.keep(*safe_path_, "a.txt");
    EXPECT_NE(cache.find(*safe_path_, "a.txt"), nullptr);
}

// The test's monotonic clock, stepped by hand.
OpenFileCache::Clock::time_point test_now{std::chrono::hours(1)};
// A plain function, because the cache is given its address; that is why the time it returns lives
// outside the test. It is not reset, so times are best taken relative to a saved start.
OpenFileCache::Clock::time_point read_test_clock() {
    return test_now;
}

// Records what the cache asks of its scheduler.
struct RecordedSweeps {
    std::vector<OpenFileCache::Clock::time_point> asked;
    // The lambda captures nothing and thus converts to a function pointer; the object travels
    // separately as self. The object must stay where it is for as long as the cache may ask.
    SweepScheduler scheduler() {
        return {[](void* self, OpenFileCache::Clock::time_point at) {
                    static_cast<RecordedSweeps*>(self)->asked.push_back(at);
                },
                this};
    }
};

// Times run from start: a.txt is kept at 0, big.bin at 30 and used again at 50. With 60 seconds of
// idle time a.txt is due at 60 and big.bin at 50 + 60 = 110.
TEST_F(OpenFileCacheTest, SweepsCloseWhatFellIdleAndWhatWasDeleted) {
    using std::chrono::seconds;
    OpenFileCacheLimits limits;
    limits.idle = seconds(60);
    OpenFileCache cache(limits, &read_test_clock);
    RecordedSweeps sweeps;
    cache.set_sweep_scheduler(sweeps.scheduler());
    const auto start = test_now;

    cache.keep(*safe_path_, "a.txt");
    ASSERT_EQ(sweeps.asked, std::vector{start + seconds(60)})
        << "the first kept entry asks for a sweep";
    test_now += seconds(30);
    cache.keep(*safe_path_, "big.bin");
    test_now += seconds(20);
    ASSERT_NE(cache.find(*safe_path_, "big.bin"), nullptr);  // used again at +50
    EXPECT_EQ(sweeps.asked.size(), 1u) << "a sweep is already due: no second request";

    // At +60 a.txt has been unused for the idle time, big.bin for 10 s.
    test_now = start + seconds(60);
    // Closes a.txt and then asks for the next sweep by itself, so the chain goes on as long as
    // entries remain.
    cache.sweep();
    ASSERT_EQ(sweeps.asked.size(), 2u);
    EXPECT_EQ(sweeps.asked.back(), start + seconds(110))
        << "the next sweep is when big.bin falls idle";
    EXPECT_EQ(cache.find(*safe_path_, "a.txt"), nullptr);
    EXPECT_NE(cache.find(*safe_path_, "big.bin"), nullptr);

    // A deleted file is closed by the next sweep, long before it falls idle.
    cache.keep(*safe_path_, "docs/deep/b.txt");
    fs::remove(tree_.path("www/docs/deep/b.txt"));
    test_now += seconds(1);
    // There is no lookup between the removal and this call, so the sweep has to read the pending
    // notifications itself.
    cache.sweep();
    EXPECT_EQ(cache.size(), 1u) << "only big.bin is left";
    EXPECT_NE(cache.find(*safe_path_, "big.bin"), nullptr);

    // An empty cache asks for no sweep; keeping again asks anew.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.watch_count(), 0u) << "clearing gives the watches back too";
    const std::size_t asked = sweeps.asked.size();
    cache.sweep();
    EXPECT_EQ(sweeps.asked.size(), asked);
    cache.keep(*safe_path_, "a.txt");
    EXPECT_EQ(sweeps.asked.size(), asked + 1);
    // The clock stands at 61, so the new request is for 121 and owes nothing to times asked for
    // before the clear.
    EXPECT_EQ(sweeps.asked.back(), test_now + seconds(60));
}

}  // namespace
}  // namespace orvane

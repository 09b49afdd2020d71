// The Windows platform layer on a real system (run under Wine on Debian):
// path rules, canonical paths, UTF-16 names, error texts, files, folders,
// clocks and the file body sender.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "platform/socket_io.hpp"
#include "platform/windows/text.hpp"

namespace orvane::platform {
namespace {

using windows::to_utf8;
using windows::to_utf8_strict;
using windows::to_wide;

// The system category makes the number a Win32 code; the same number in another category would be
// another error. The cast to int matches the one the tests use when they compare error_number.
std::error_code win32(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

// ---- Text.

TEST(Text, Utf16ToUtf8ReplacesUnpairedSurrogates) {
    // lossy is what to_utf8 must give, with U+FFFD (EF BF BD) for an unpaired surrogate; valid is
    // what to_utf8_strict must return.
    struct Case {
        const char* what;
        std::wstring wide;
        std::string lossy;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", L"index.html", "index.html", true},
        {"two-byte", L"caf\u00e9", "caf\xc3\xa9", true},
        {"three-byte", L"\u03a9\u20ac", "\xce\xa9\xe2\x82\xac", true},
        {"pair", std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}, "a\xf0\x9f\x98\x80", true},
        {"high alone at end", std::wstring{L'a', wchar_t(0xD800)}, "a\xef\xbf\xbd", false},
        {"low alone", std::wstring{wchar_t(0xDC00), L'b'},
         "\xef\xbf\xbd"
         "b",
         false},
        {"high then letter", std::wstring{wchar_t(0xDBFF), L'x'}, "\xef\xbf\xbdx", false},
        {"two highs then low", std::wstring{wchar_t(0xD800), wchar_t(0xD83D), wchar_t(0xDE00)},
         "\xef\xbf\xbd\xf0\x9f\x98\x80", false},
        {"empty", L"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_utf8(c.wide), c.lossy);
        std::string strict;
        EXPECT_EQ(to_utf8_strict(c.wide, strict), c.valid);
        // For valid text both conversions agree and to_wide gives back the same units. For invalid
        // text just the strict result is tested, not what it leaves in the output.
        if (c.valid) {
            EXPECT_EQ(strict, c.lossy);
            std::wstring back;
            ASSERT_TRUE(to_wide(c.lossy, back));
            EXPECT_EQ(back, c.wide);
        }
    }
}

TEST(Text, Utf8ToUtf16RefusesInvalidText) {
    // C0 AF would decode to 0x2F, a slash spelled in two bytes; ED A0 80 to the surrogate U+D800;
    // F4 90 80 80 to U+110000. Accepting such spellings would let one name have several byte
    // forms.
    const std::pair<const char*, std::string> invalid[] = {
        {"overlong slash", "\xc0\xaf"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"cut short", "caf\xc3"},
        {"continuation first",
         "\x80"
         "a"},
        {"latin-1 byte", "caf\xe9"},
    };
    for (const auto& [what, text] : invalid) {
        SCOPED_TRACE(what);
        std::wstring out;
        EXPECT_FALSE(to_wide(text, out));
    }
}

// ---- Path rules.

TEST(Paths, JoinFollowsTheSystemsRules) {
    struct Case {
        const char* base;
        const char* relative;
        const char* joined;
    };
    // In the ordinary cases dot segments stay in the text. In the verbatim ones "a/../../x.txt"
    // adds a, drops a, drops www and so ends as srv\x.txt. Extra ".." stop at the drive, or at the
    // share for UNC, and an empty relative part still adds a separator to the base.
    const Case cases[] = {
        {"C:\\srv\\www", "", "C:\\srv\\www\\"},
        {"C:\\srv\\www", "docs/a.txt", "C:\\srv\\www\\docs/a.txt"},
        {"C:\\srv\\www\\", "a.txt", "C:\\srv\\www\\a.txt"},
        {"C:/srv/www/", "a.txt", "C:/srv/www/a.txt"},
        {"C:\\srv\\www", "docs/../a.txt", "C:\\srv\\www\\docs/../a.txt"},
        // Rooted: only the base's drive or share stays.
        {"C:\\srv\\www", "\\x.txt", "C:\\x.txt"},
        {"C:\\srv\\www", "/x.txt", "C:/x.txt"},
        {"\\\\server\\share\\www", "\\x.txt", "\\\\server\\share\\x.txt"},
        {"www", "\\x.txt", "\\x.txt"},
        // A drive or share replaces the base.
        {"C:\\srv\\www", "C:/Windows", "C:/Windows"},
        {"C:\\srv\\www", "D:x.txt", "D:x.txt"},
        {"C:\\srv\\www", "\\\\server\\share\\x", "\\\\server\\share\\x"},
        {"C:\\srv\\www", "//server/share/x", "//server/share/x"},
        {"C:\\srv\\www", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        // A bare drive is that drive's current folder.
        {"C:", "x.txt", "C:x.txt"},
        {"public", "a.txt", "public\\a.txt"},
        // After the verbatim prefix the system takes names as written, so
        // they are resolved while joining.
        {"\\\\?\\C:\\srv\\www", "docs/../a.txt", "\\\\?\\C:\\srv\\www\\a.txt"},
        {"\\\\?\\C:\\srv\\www", "./a/./b/", "\\\\?\\C:\\srv\\www\\a\\b"},
        {"\\\\?\\C:\\srv\\www", "a/../../x.txt", "\\\\?\\C:\\srv\\x.txt"},
        {"\\\\?\\C:\\srv\\www", "../../../../x", "\\\\?\\C:\\x"},
        {"\\\\?\\C:\\srv\\www", "\\x.txt", "\\\\?\\C:\\x.txt"},
        {"\\\\?\\C:\\srv\\www", "", "\\\\?\\C:\\srv\\www\\"},
        {"\\\\?\\UNC\\server\\share\\www", "../../x", "\\\\?\\UNC\\server\\share\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
        // Starts with other text to show that join replaces the output and does not append to it.
        std::string out = "stale";
        join(out, c.base, c.relative);
        EXPECT_EQ(out, c.joined);
    }
}

// A plain prefix comparison is not enough: www2 starts with www, but the next character is "2" and
// not a separator, so it is outside. The path equal to the base counts as within.
TEST(Paths, IsWithinComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool within;
    };
    // Letter case and the verbatim prefix are compared as text, so C:\srv\www\a is not within
    // \\?\C:\srv\www although both name the same place. Both sides therefore have to be in the
    // same form, such as the one canonicalize gives.
    const Case cases[] = {
        {"\\\\?\\C:\\srv\\www", "\\\\?\\C:\\srv\\www", true},
        {"\\\\?\\C:\\srv\\www\\docs\\a.txt", "\\\\?\\C:\\srv\\www", true},
        {"\\\\?\\C:\\srv\\www2", "\\\\?\\C:\\srv\\www", false},
        {"\\\\?\\C:\\srv\\www2\\a", "\\\\?\\C:\\srv\\www", false},
        {"\\\\?\\C:\\srv", "\\\\?\\C:\\srv\\www", false},
        {"\\\\?\\D:\\srv\\www\\a", "\\\\?\\C:\\srv\\www", false},
        {"\\\\?\\C:\\srv\\WWW\\a", "\\\\?\\C:\\srv\\www", false},  // byte for byte
        {"C:/srv/www/a", "C:\\srv\\www", true},                    // either separator
        {"C:\\srv\\www\\a", "C:\\srv\\www\\", true},
        {"C:\\srv\\www\\a", "\\\\?\\C:\\srv\\www", false},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\", true},
        {"\\\\?\\UNC\\server\\share\\www\\a", "\\\\?\\UNC\\server\\share\\www", true},
        {"\\\\?\\UNC\\server\\other\\www\\a", "\\\\?\\UNC\\server\\share\\www", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.base);
        EXPECT_EQ(is_within(c.path, c.base), c.within);
    }
}

// The third argument is a length of the output that ".." cannot cut below; here it is the length
// of the base.
TEST(Paths, AppendLexicallyNeverClimbsAboveStop) {
    const std::string base = "\\\\?\\C:\\srv\\www";
    struct Case {
        const char* name;
        const char* result;
    };
    // For "a/../b.txt" the a is added and removed again. For "../../x" the output is already at
    // the stop, so both ".." do nothing and x is added. Empty and "." parts add nothing, and
    // either separator in the name comes out as a backslash.
    const Case cases[] = {
        {"a/b.txt", "\\\\?\\C:\\srv\\www\\a\\b.txt"}, {"a\\b.txt", "\\\\?\\C:\\srv\\www\\a\\b.txt"},
        {"a/../b.txt", "\\\\?\\C:\\srv\\www\\b.txt"}, {"./a//b/.", "\\\\?\\C:\\srv\\www\\a\\b"},
        {"../../x", "\\\\?\\C:\\srv\\www\\x"},        {"", "\\\\?\\C:\\srv\\www"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = base;
        append_lexically(out, c.name, base.size());
        EXPECT_EQ(out, c.result);
    }
    // The name is what follows the last separator of either kind, or the whole text when there is
    // none.
    EXPECT_EQ(file_name_of("C:\\srv/www\\a.txt"), "a.txt");
    EXPECT_EQ(file_name_of("C:\\srv\\www/b"), "b");
    EXPECT_EQ(file_name_of("name"), "name");
    EXPECT_TRUE(is_separator('/') && is_separator('\\') && !is_separator(':'));
    EXPECT_EQ(preferred_separator(), '\\');
}

// ---- Errors.

// The system's own text for code, as it reports it at test time (Wine's
// texts differ from Windows', and it has none for Winsock codes).
std::optional<std::string> system_text(DWORD code) {
    // The size given to FormatMessageW counts wide characters, not bytes. IGNORE_INSERTS is needed
    // because a text may hold placeholders such as %1 and no arguments are passed for them.
    wchar_t buffer[2048];
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, buffer, 2048, nullptr);
    // No text is a normal result here; the test below then expects the fallback message.
    if (length == 0) return std::nullopt;
    return to_utf8(std::wstring_view(buffer, length));
}

TEST(Errors, KindsAndTextsOfWin32AndWinsockCodes) {
    // Win32 and Winsock numbers share one table of kinds: ERROR_ACCESS_DENIED and WSAEACCES both
    // give PermissionDenied. ERROR_SHARING_VIOLATION and the last number show the default for
    // codes without a kind of their own.
    const std::pair<DWORD, const char*> cases[] = {
        {ERROR_FILE_NOT_FOUND, "NotFound"},
        {ERROR_PATH_NOT_FOUND, "NotFound"},
        {ERROR_ACCESS_DENIED, "PermissionDenied"},
        {ERROR_INVALID_NAME, "InvalidFilename"},
        {ERROR_INVALID_PARAMETER, "InvalidInput"},
        {ERROR_SHARING_VIOLATION, "Uncategorized"},
        {ERROR_DIRECTORY, "NotADirectory"},
        {ERROR_DISK_FULL, "StorageFull"},
        {WSAEADDRINUSE, "AddrInUse"},
        {WSAEADDRNOTAVAIL, "AddrNotAvailable"},
        {WSAECONNRESET, "ConnectionReset"},
        {WSAECONNABORTED, "ConnectionAborted"},
        {WSAETIMEDOUT, "TimedOut"},
        {WSAEACCES, "PermissionDenied"},
        {0x7fff1234, "Uncategorized"},
    };
    for (const auto& [code, kind] : cases) {
        SCOPED_TRACE(code);
        const auto error = win32(code);
        EXPECT_EQ(error_kind(error), kind);
        EXPECT_EQ(error_number(error), static_cast<int>(code));
        const std::string message = error_message(error);
        ASSERT_FALSE(message.empty());
        // Messages go into single lines of text, so neither a line break nor a final space may
        // remain.
        EXPECT_EQ(message.find_last_of("\r\n"), std::string::npos) << message;
        EXPECT_NE(message.back(), ' ');
        // The expected text is asked of the running system, since its wording differs between
        // systems. If it gave "Not found.\r\n", the message would have to be "Not found.", and
        // from position 10 on just white space may follow.
        if (auto text = system_text(code)) {
            // Trailing line breaks and spaces go, the rest is the system's.
            EXPECT_TRUE(text->starts_with(message)) << *text << " / " << message;
            EXPECT_EQ(text->find_first_not_of("\r\n \t", message.size()), std::string::npos)
                << *text;
        } else {
            // The fallback carries the number in decimal, so WSAEADDRINUSE starts with "OS Error
            // 10048 (FormatMessageW() returned error ".
            EXPECT_TRUE(message.starts_with("OS Error " + std::to_string(code) +
                                            " (FormatMessageW() returned error "))
                << message;
        }
    }
    // The category decides before the number: invalid_argument from the generic category gets no
    // kind, although ERROR_INVALID_PARAMETER above is InvalidInput.
    EXPECT_EQ(error_kind(std::make_error_code(std::errc::invalid_argument)), "Uncategorized");
}

// These predicates sort errors by what a caller does next, and they are narrower than the kinds. A
// refused or malformed name does not count as naming nothing, and neither does a call the system
// lacks.
TEST(Errors, WhatNamesNothingAndWhatExhaustsResources) {
    EXPECT_TRUE(names_nothing(win32(ERROR_FILE_NOT_FOUND)));
    EXPECT_TRUE(names_nothing(win32(ERROR_PATH_NOT_FOUND)));
    EXPECT_FALSE(names_nothing(win32(ERROR_ACCESS_DENIED)));
    EXPECT_FALSE(names_nothing(win32(ERROR_INVALID_NAME)));
    EXPECT_FALSE(names_nothing(win32(ERROR_CALL_NOT_IMPLEMENTED)));
    EXPECT_TRUE(means_exhausted_resources(win32(WSAEMFILE)));
    EXPECT_TRUE(means_exhausted_resources(win32(WSAENOBUFS)));
    EXPECT_TRUE(means_exhausted_resources(win32(ERROR_NOT_ENOUGH_MEMORY)));
    EXPECT_FALSE(means_exhausted_resources(win32(WSAECONNRESET)));
    // A lost connection can be reported by a Winsock code or, from overlapped operations, by a
    // Win32 code such as ERROR_NETNAME_DELETED, so both families must be recognised.
    EXPECT_TRUE(means_client_gone(win32(WSAECONNRESET)));
    EXPECT_TRUE(means_client_gone(win32(ERROR_NETNAME_DELETED)));
    EXPECT_TRUE(means_client_gone(win32(ERROR_CONNECTION_ABORTED)));
    EXPECT_FALSE(means_client_gone(win32(ERROR_FILE_NOT_FOUND)));
    // Narrower than means_client_gone: a reset counts, an abort does not.
    EXPECT_TRUE(means_reset(win32(WSAECONNRESET)));
    EXPECT_FALSE(means_reset(win32(WSAECONNABORTED)));
}

// ---- Files and folders, on a fresh temporary folder with a non-ASCII name.

std::wstring wide_of(const std::string& text) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so works just
    // in void functions.
    std::wstring out;
    EXPECT_TRUE(to_wide(text, out)) << text;
    return out;
}

// A modification time with all seven digits of its 100 ns steps set:
// 2021-03-04T05:06:07.1234567Z, as 100 ns ticks since 1601.
constexpr std::int64_t known_seconds = 1614834367;
// 11644473600 is the number of seconds from 1601 to 1970. The sum is 13259307967 seconds, which
// gives 132593079671234567 ticks. The last seven digits, 1234567 steps of 100 ns, come back as
// 123456700 nanoseconds in the file_info test. The ull suffixes keep the product in 64 bits.
constexpr std::uint64_t known_ticks = (known_seconds + 11644473600ull) * 10000000ull + 1234567;

// Creates or replaces a file and gives it the known modification time. A failed ASSERT leaves this
// helper but not the test that called it. The size must fit a DWORD; the largest file made here is
// 40 MiB.
void write_file(const std::string& path, std::string_view bytes) {
    HANDLE file =
        ::CreateFileW(wide_of(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    // FILETIME takes the low 32 bits first. The time is set after the write, since writing would
    // move it again.
    FILETIME time{static_cast<DWORD>(known_ticks), static_cast<DWORD>(known_ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
    ::CloseHandle(file);
}

// Bytes that tell their own offset: any wrong offset shows.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    // Offset 0 gives a, 1 gives h (7) and 25 gives t (175 % 26 = 19). Offset 26 gives b, because i
    // / 26 shifts the next row by one; without that term the text would repeat after 26 bytes.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return out;
}

// Gives each test a fresh folder holding a 1000-byte file with a non-ASCII name and a subfolder
// with inner.txt. Tests build paths from root_ as a user would spell them and compare results with
// canonical_root().
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        // GetTempPathW ends its result with a backslash, so none is added. The process id and tick
        // count keep runs apart, including the child process that the arguments test starts.
        root_ = to_utf8(temp) + "orvane-\xce\xa9-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(wide_of(root_).c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(wide_of(root_ + "\\sub").c_str(), nullptr));
        write_file(root_ + "\\caf\xc3\xa9.txt", pattern(1000));
        write_file(root_ + "\\sub\\inner.txt", "inner");
    }
    void TearDown() override {
        // Results are ignored, as a test may have deleted a file or not made log.txt.
        // RemoveDirectoryW takes just empty folders, so a test that makes files under other names
        // has to delete them itself.
        for (const char* name : {"\\sub\\inner.txt", "\\caf\xc3\xa9.txt", "\\log.txt"}) {
            ::DeleteFileW(wide_of(root_ + name).c_str());
        }
        ::RemoveDirectoryW(wide_of(root_ + "\\sub").c_str());
        ::RemoveDirectoryW(wide_of(root_).c_str());
    }
    // The expected prefix comes from canonicalize itself, because the temporary folder may be
    // spelled differently from its stored path.
    std::string canonical_root() {
        auto canonical = canonicalize(root_);
        EXPECT_TRUE(canonical) << error_message(canonical.error);
        return canonical.value;
    }
    // UTF-8, without a final separator and not canonical.
    std::string root_;
};

TEST_F(Files, CanonicalPathsAreVerbatimAndSpelledAsStored) {
    const std::string root = canonical_root();
    EXPECT_TRUE(root.starts_with("\\\\?\\")) << root;
    // The folder's own name must survive unchanged, with a backslash right before it. What comes
    // earlier depends on the machine and is not compared.
    EXPECT_TRUE(root.ends_with(file_name_of(root_)) &&
                root[root.size() - file_name_of(root_).size() - 1] == '\\')
        << root;
    EXPECT_EQ(root.find('/'), std::string::npos);

    struct Case {
        const char* what;
        std::string path;
        std::string canonical;
    };
    // Inputs are spelled below root_ and results below the canonical root, so every row also shows
    // the change of prefix.
    const Case cases[] = {
        {"forward slashes", root_ + "/sub/inner.txt", root + "\\sub\\inner.txt"},
        {"letter case on disk", root_ + "\\SUB\\Inner.TXT", root + "\\sub\\inner.txt"},
        {"dot segments", root_ + "\\.\\sub\\..\\caf\xc3\xa9.txt", root + "\\caf\xc3\xa9.txt"},
        // The system removes ".." from the text before opening: a need not exist.
        {"missing folder then ..", root_ + "\\missing\\..\\sub", root + "\\sub"},
        {"verbatim input", root + "\\sub", root + "\\sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto canonical = canonicalize(c.path);
        ASSERT_TRUE(canonical) << error_message(canonical.error);
        EXPECT_EQ(canonical.value, c.canonical);
        EXPECT_TRUE(is_within(canonical.value, root));
    }
    // From sub, two ".." lead to the parent of the test folder. Canonicalising succeeds, and it is
    // is_within that tells the result lies outside.
    auto parent = canonicalize(root_ + "\\sub\\..\\..");
    ASSERT_TRUE(parent);
    EXPECT_FALSE(is_within(parent.value, root));
}

TEST_F(Files, FailuresOfCanonicalisation) {
    auto missing = canonicalize(root_ + "\\nothing.txt");
    EXPECT_EQ(error_kind(missing.error), "NotFound");
    EXPECT_TRUE(names_nothing(missing.error));
    // A missing folder in the middle of the path must count the same as a missing last name,
    // though Windows has separate codes for the two.
    auto below_missing = canonicalize(root_ + "\\nothing\\x.txt");
    EXPECT_EQ(error_kind(below_missing.error), "NotFound");
    EXPECT_TRUE(names_nothing(below_missing.error));
    // Just the failure is required here, not a particular kind.
    auto below_file = canonicalize(root_ + "\\caf\xc3\xa9.txt\\x");
    EXPECT_TRUE(below_file.error) << "a file has no entries";

    // A NUL would cut the name short: the whole name is refused.
    auto nul = canonicalize(root_ + std::string("\\sub\0.txt", 9));
    // The literal needs its length of 9: a backslash, sub, the NUL and .txt. Cut at the NUL it
    // would name the existing folder sub, so a success here would mean that the wrong object was
    // opened.
    EXPECT_EQ(error_kind(nul.error), "InvalidFilename");
    EXPECT_FALSE(names_nothing(nul.error));
    // Again 12 bytes with the NUL before the last one; the part before it is the existing file.
    EXPECT_EQ(error_kind(open_for_reading(root_ + std::string("\\caf\xc3\xa9.txt\0x", 12)).error),
              "InvalidFilename");
    EXPECT_EQ(error_kind(open_for_reading(root_ + "\\caf\xe9.txt").error),
              "InvalidFilename");  // not UTF-8
    // Well-formed UTF-8, but "<" is not allowed in Windows file names.
    EXPECT_EQ(error_kind(canonicalize(root_ + "\\a<b").error), "InvalidFilename");
}

TEST_F(Files, ObjectsBelowAFolderHandle) {
    auto folder = open_directory(root_);
    ASSERT_TRUE(folder) << error_message(folder.error);
    // A file where a folder is wanted counts as nothing there, not as a refusal.
    EXPECT_TRUE(names_nothing(open_directory(root_ + "\\caf\xc3\xa9.txt").error));

    std::string canonical;
    // Names are relative to the folder's handle, with either separator. The ".." is taken out of
    // the text first, so "gone" need not exist.
    for (const char* name : {"sub/inner.txt", "sub\\..\\sub\\inner.txt", "gone/../sub/inner.txt"}) {
        SCOPED_TRACE(name);
        auto object = open_object(folder.value.get(), name);
        ASSERT_TRUE(object) << error_message(object.error);
        // Returns an error code, so false means success. The same string is used in each round,
        // and the path must replace what it held.
        ASSERT_FALSE(canonical_path_of(object.value.get(), canonical));
        EXPECT_EQ(canonical, canonical_root() + "\\sub\\inner.txt");
    }
    auto missing = open_object(folder.value.get(), "sub/none.txt");
    EXPECT_TRUE(names_nothing(missing.error));

    // The Win32 API has no open beneath a folder: the caller falls back.
    auto beneath = open_beneath(folder.value.get(), "sub/inner.txt");
    // The error must not look like a missing file, or a caller would report "not found" for a file
    // that is there and would not fall back.
    EXPECT_TRUE(beneath.error);
    EXPECT_FALSE(names_nothing(beneath.error));

    // Reading goes through the object that was decided on.
    auto object = open_object(folder.value.get(), "sub/inner.txt");
    ASSERT_TRUE(object);
    // Takes the open object and no path, so a rename in between cannot lead to another file.
    auto contents = reopen_for_reading(object.value.get());
    ASSERT_TRUE(contents) << error_message(contents.error);
    char buffer[16] = {};
    // Asks for 16 bytes of a 5-byte file: a short read is a success and reports the 5 bytes it
    // got.
    auto got = read_at(contents.value.get(), buffer, sizeof buffer, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer, got.value), "inner");
}

TEST_F(Files, InfoAndReadsAtOffsets) {
    auto file = open_for_reading(root_ + "\\caf\xc3\xa9.txt");
    ASSERT_TRUE(file) << error_message(file.error);
    auto info = file_info(file.value.get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.kind, FileKind::Regular);
    EXPECT_EQ(info.value.length, 1000u);
    EXPECT_EQ(info.value.modified_seconds, known_seconds);
    EXPECT_EQ(info.value.modified_nanoseconds, 123456700u);

    const std::string expected = pattern(1000);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::size_t got;
    };
    // At offset 990 just 10 of the 64 bytes asked for exist. At 1000, the end, and at 5000, beyond
    // it, the read succeeds with 0 bytes and does not fail.
    for (Case c : {Case{0, 10, 10}, Case{500, 37, 37}, Case{990, 64, 10}, Case{1000, 8, 0},
                   Case{5000, 8, 0}}) {
        SCOPED_TRACE(c.offset);
        char buffer[64];
        auto got = read_at(file.value.get(), buffer, c.size, c.offset);
        ASSERT_TRUE(got) << error_message(got.error);
        ASSERT_EQ(got.value, c.got);
        // substr throws when its start is beyond the end, so 5000 is brought down to 1000, where
        // an empty result is allowed.
        EXPECT_EQ(
            std::string_view(buffer, got.value),
            std::string_view(expected).substr(std::min<std::uint64_t>(c.offset, 1000), c.got));
    }

    // Identity: the same file through two handles, not another file.
    auto again = open_object(invalid_handle, root_ + "/CAF\xc3\x89.TXT");
    ASSERT_TRUE(again) << error_message(again.error);
    auto same = file_info(again.value.get());
    ASSERT_TRUE(same);
    // Device and identity together tell whether two handles show the same file. The second handle
    // came from an upper-case spelling (C3 89 is the capital of C3 A9) and a full path without a
    // folder handle, and still gives the same pair.
    EXPECT_EQ(same.value.device, info.value.device);
    EXPECT_EQ(same.value.identity, info.value.identity);
    auto folder = open_directory(root_ + "\\sub");
    ASSERT_TRUE(folder);
    auto folder_info = file_info(folder.value.get());
    ASSERT_TRUE(folder_info);
    EXPECT_EQ(folder_info.value.kind, FileKind::Directory);
    EXPECT_NE(folder_info.value.identity, info.value.identity);

    // A folder is not a file to read.
    EXPECT_EQ(error_kind(open_for_reading(root_ + "\\sub").error), "PermissionDenied");
}

// Windows refuses an open whose access the handles already there do not share. The file opened for
// reading must therefore share writing and deleting, or a running reader would block editors and
// clean-up.
TEST_F(Files, OpenFilesLeaveOthersFreeToWriteAndDelete) {
    const std::string path = root_ + "\\caf\xc3\xa9.txt";
    auto file = open_for_reading(path);
    ASSERT_TRUE(file);
    // Sharing works both ways: this handle must share reading, because the first one is already
    // reading.
    HANDLE writer = ::CreateFileW(wide_of(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    // The reader is still open here; the writer was closed first, so the result depends on the
    // reader's sharing alone.
    EXPECT_TRUE(::DeleteFileW(wide_of(path).c_str())) << ::GetLastError();
}

TEST_F(Files, AppendingAddsToTheEnd) {
    const std::string path = root_ + "\\log.txt";
    // The second round opens the file anew, so "first\n" survives just if opening does not
    // truncate. The first round also shows that a missing file is created.
    for (std::string_view line : {"first\n", "second\n"}) {
        auto log = open_for_appending(path);
        ASSERT_TRUE(log) << error_message(log.error);
        // Another appender at the same time, as a second program would be.
        auto other = open_for_appending(path);
        ASSERT_TRUE(other) << error_message(other.error);
        // Written while the other appender is open, so the two handles must share writing.
        EXPECT_EQ(write_all(log.value.get(), line).value, line.size());
    }
    auto file = open_for_reading(path);
    ASSERT_TRUE(file);
    char buffer[64];
    auto got = read_at(file.value.get(), buffer, sizeof buffer, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer, got.value), "first\nsecond\n");
    // Opening creates the file but not the folder it should be in.
    EXPECT_EQ(error_kind(open_for_appending(root_ + "\\none\\log.txt").error), "NotFound");
}

TEST_F(Files, EnumerationGivesUtf8NamesAndMetadata) {
    // A name that is not valid UTF-16, where the file system keeps one.
    const std::wstring odd_name = wide_of(root_) + L"\\odd" + wchar_t(0xD800) + L".txt";
    // Some file systems refuse such a name. The outcome is kept in has_odd and changes what is
    // expected below, so the test passes on either kind.
    HANDLE odd =
        ::CreateFileW(odd_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const bool has_odd = odd != INVALID_HANDLE_VALUE;
    if (has_odd) ::CloseHandle(odd);

    // Links, where the system lets this process make them: their entries
    // carry their targets' metadata.
    const std::wstring root = wide_of(root_);
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // The && chain stops at the first failure, so has_links means that all three were made. The
    // last one points to none.txt, which does not exist. A link to a folder needs the directory
    // flag, and later RemoveDirectoryW to delete it.
    const bool has_links =
        ::CreateSymbolicLinkW((root + L"\\to-file").c_str(), (root + L"\\caf\u00e9.txt").c_str(),
                              unprivileged) &&
        ::CreateSymbolicLinkW((root + L"\\to-sub").c_str(), (root + L"\\sub").c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) &&
        ::CreateSymbolicLinkW((root + L"\\dangling").c_str(), (root + L"\\none.txt").c_str(),
                              unprivileged);
    // Wine 8 makes links that it can neither open through nor list.
    bool links_followed = false;
    if (has_links) {
        // Opened without asking for the link itself, so this succeeds just if the system follows
        // the link to its target.
        HANDLE through = ::CreateFileW((root + L"\\to-file").c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        links_followed = through != INVALID_HANDLE_VALUE;
        if (links_followed) ::CloseHandle(through);
    }

    auto folder = open_directory(root_);
    ASSERT_TRUE(folder);
    struct Seen {
        bool metadata_ok;
        bool is_directory;
        std::uint64_t size;
        std::int64_t modified_seconds;
    };
    // The map merges repeated names while the vector keeps one item per callback, so equal sizes
    // prove that no name came twice.
    std::map<std::string, Seen> seen;
    std::vector<std::string> order;
    ASSERT_TRUE(enumerate_directory(folder.value.get(), [&](const DirectoryEntry& entry) {
        // The name is copied into a string of its own, so nothing here depends on the entry after
        // the callback returns.
        order.emplace_back(entry.name);
        seen[std::string(entry.name)] = {entry.metadata_ok, entry.is_directory, entry.size,
                                         entry.modified_seconds};
    }));
    // Removed before the checks on the entries, because a failed ASSERT there would leave the test
    // at once and TearDown does not know these names.
    if (has_odd) ::DeleteFileW(odd_name.c_str());
    ::DeleteFileW((root + L"\\to-file").c_str());
    ::RemoveDirectoryW((root + L"\\to-sub").c_str());
    ::DeleteFileW((root + L"\\dangling").c_str());

    EXPECT_EQ(order.size(), seen.size()) << "each entry once";
    EXPECT_FALSE(seen.contains(".") || seen.contains(".."));
    ASSERT_TRUE(seen.contains("caf\xc3\xa9.txt"));
    // The reference stays valid while seen[...] is used further down, since inserting into a
    // std::map does not move its elements.
    const Seen& file = seen["caf\xc3\xa9.txt"];
    EXPECT_TRUE(file.metadata_ok);
    EXPECT_FALSE(file.is_directory);
    EXPECT_EQ(file.size, 1000u);
    EXPECT_EQ(file.modified_seconds, known_seconds);
    ASSERT_TRUE(seen.contains("sub"));
    EXPECT_TRUE(seen["sub"].is_directory);
    // The two are the text file and sub; inner.txt is not counted because subfolders are not
    // entered. The odd name adds 1 and the links add 3, so 6 at most.
    std::size_t expected_entries = 2;
    if (has_odd) {
        // The unpaired surrogate is shown as U+FFFD, as to_utf8 does it.
        EXPECT_TRUE(seen.contains("odd\xef\xbf\xbd.txt"));
        ++expected_entries;
    } else {
        std::printf("note: the file system refused a name with an unpaired surrogate\n");
    }
    if (links_followed) {
        expected_entries += 3;
        const Seen& to_file = seen["to-file"];
        EXPECT_TRUE(to_file.metadata_ok);
        EXPECT_FALSE(to_file.is_directory);
        EXPECT_EQ(to_file.size, 1000u);
        EXPECT_EQ(to_file.modified_seconds, known_seconds);
        EXPECT_TRUE(seen["to-sub"].metadata_ok && seen["to-sub"].is_directory);
        const Seen& dangling = seen["dangling"];
        // A link without a target is still listed. The failed lookup shows in metadata_ok, and the
        // size stays 0.
        EXPECT_FALSE(dangling.metadata_ok);
        EXPECT_FALSE(dangling.is_directory);
        EXPECT_EQ(dangling.size, 0u);
    } else {
        std::printf("note: no symbolic links to follow here (%s)\n",
                    has_links ? "made, not followed" : "not made");
    }
    EXPECT_EQ(seen.size(), expected_entries);
}

// ---- Command line: the test program runs itself with chosen arguments,
// the child reporting what it read to a file named in its environment.

TEST(Arguments, ChildReport) {
    wchar_t report[MAX_PATH];
    // In an ordinary run the variable is not set and the test is skipped.
    // ArgumentsAreUtf16WithUnpairedSurrogatesReported sets it for the child process.
    if (::GetEnvironmentVariableW(L"ORVANE_ARGUMENTS_REPORT", report, MAX_PATH) == 0)
        GTEST_SKIP() << "child only";
    // Gets no argc or argv here: the texts come from the process's own UTF-16 command line, which
    // a narrow argv could not carry without loss.
    Arguments arguments = command_line_arguments(0, nullptr);
    std::string text;
    // Writes each argument as [text], then each invalid one as !position=text. The parent compares
    // the whole file, so order and count are checked too.
    for (const auto& argument : arguments.texts) {
        text += '[';
        text += argument;
        text += ']';
    }
    for (const auto& invalid : arguments.invalid) {
        text += '!';
        text += std::to_string(invalid.position);
        text += '=';
        text += invalid.lossy_text;
    }
    auto file = open_for_appending(to_utf8(report));
    ASSERT_TRUE(file);
    write_all(file.value.get(), text);
}

TEST_F(Files, ArgumentsAreUtf16WithUnpairedSurrogatesReported) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::string report = root_ + "\\log.txt";
    // Set in this process because the child inherits the environment. It is cleared right after
    // the start, so that ChildReport is still skipped if it runs later in this process.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVANE_ARGUMENTS_REPORT", wide_of(report).c_str()));
    // The program path is quoted because it may hold spaces. The filter makes the child run the
    // reporting test alone, and the extra arguments are there to be reported.
    std::wstring line = L"\"" + std::wstring(self) +
                        L"\" --gtest_filter=Arguments.ChildReport \"two words\" caf\u00e9 bad";
    // Added by itself, since a literal cannot hold an unpaired surrogate.
    line += wchar_t(0xD800);
    line += L"end";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant. The null environment makes the child inherit this one.
    ASSERT_TRUE(::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &child));
    ::SetEnvironmentVariableW(L"ORVANE_ARGUMENTS_REPORT", nullptr);
    ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    // Starts as a failure, so a status that could not be read does not pass for success. The child
    // returns 0 when its test passed.
    DWORD status = 1;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_EQ(status, 0u);

    auto file = open_for_reading(report);
    ASSERT_TRUE(file) << error_message(file.error);
    char buffer[4096];
    auto got = read_at(file.value.get(), buffer, sizeof buffer, 0);
    ASSERT_TRUE(got);
    const std::string program = to_utf8(self);
    // Positions count from the program itself at 0: filter 1, "two words" 2, the non-ASCII word 3,
    // the broken one 4. The literals are split before "end" because e is a hex digit and would
    // become part of the \xbd escape.
    EXPECT_EQ(std::string_view(buffer, got.value),
              "[" + program +
                  "][--gtest_filter=Arguments.ChildReport][two words][caf\xc3\xa9][bad\xef\xbf\xbd"
                  "end]"
                  "!4=bad\xef\xbf\xbd"
                  "end");
}

// ---- Clocks and the console.

TEST(Clock, WallClockHasHundredNanosecondSteps) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    bool any_fraction = false;
    // One reading could fall on a whole millisecond by chance, so one of 200 with finer digits is
    // enough. 123456700 % 1000000 leaves 456700 and counts; 123000000 leaves 0.
    for (int i = 0; i < 200; ++i) {
        WallTime time = wall_clock();
        ASSERT_LT(time.nanoseconds, 1000000000u);
        EXPECT_EQ(time.nanoseconds % 100, 0u) << time.nanoseconds;
        any_fraction |= time.nanoseconds % 1000000 != 0;
        // The margins allow for a second passing during the loop and between two readings.
        EXPECT_LE(std::abs(time.seconds - now), 2);
        EXPECT_LE(std::abs(wall_clock_seconds() - time.seconds), 1);
    }
    EXPECT_TRUE(any_fraction) << "the clock shows only whole milliseconds";
    EXPECT_GE(usable_processor_count(), 1u);
}

TEST_F(Files, WriteAllGivesAFileTheBytes) {
    const std::string path = root_ + "\\log.txt";
    auto log = open_for_appending(path);
    ASSERT_TRUE(log);
    // Nine bytes for seven characters. write_all counts bytes, and the text must arrive unchanged,
    // with no carriage return added before the line feed.
    const std::string text = "caf\xc3\xa9 \xce\xa9\n";
    EXPECT_EQ(write_all(log.value.get(), text).value, text.size());
    auto file = open_for_reading(path);
    char buffer[32];
    auto got = read_at(file.value.get(), buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string_view(buffer, got.value), text);
}

// ---- The file body sender, over loopback.

struct CountingProgress final : SendProgress {
    // send_file_body reports here: waiting() when it waits for the socket, and sent() with the
    // size of one piece, not a running total.
    void waiting() override { ++waits; }
    void sent(std::uint64_t bytes) override {
        ++pieces;
        total += bytes;
    }
    int waits = 0;
    int pieces = 0;
    std::uint64_t total = 0;
};

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends count bytes of path from offset to a loopback client and returns the
// outcome with what the client received.
struct SendRun {
    // The sender fills outcome and progress, the client received. All three are complete when
    // context.run() has returned.
    FileSendOutcome outcome;
    std::string received;
    CountingProgress progress;
};

// Runs sender and receiver as two coroutines on one thread, so a send that blocked the thread
// would keep the client from reading.
SendRun send_over_loopback(const std::string& path, std::uint64_t offset, std::uint64_t count) {
    SendRun run;
    asio::io_context context;
    // Port 0 lets the system choose a free port, which the client then takes from
    // local_endpoint().
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    // This blocking connect returns before accept is called, because the system completes the
    // connection in the listener's queue.
    client.connect(listener.local_endpoint());
    Socket server = listener.accept(context);
    auto file = open_for_reading(path);
    EXPECT_TRUE(file);
    // Both lambdas capture locals by reference. That holds because run() returns after both
    // coroutines have ended, before those locals go away.
    asio::co_spawn(
        context,
        [&]() -> Task<void> {
            run.outcome =
                co_await send_file_body(server, file.value.get(), offset, count, run.progress);
            // Tells the client that no more will come. Without it the client's loop would go on
            // waiting and run() would not return.
            server.shutdown(Socket::shutdown_send);
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            char buffer[65536];
            for (;;) {
                auto [ec, got] = co_await client.async_read_some(
                    asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                // Appended before the error is looked at, so bytes that come with it are kept. The
                // end of the stream arrives as an error value, not as an exception, and ends the
                // loop.
                run.received.append(buffer, got);
                if (ec) break;
            }
        },
        asio::detached);
    context.run();
    return run;
}

TEST_F(Files, SendsFileBodiesThroughTransmitFile) {
    // Not among the names TearDown deletes, so the test deletes it at its end.
    const std::string big = root_ + "\\big.bin";
    const std::string bytes = pattern(40u << 20);
    write_file(big, bytes);

    auto whole = send_over_loopback(big, 0, bytes.size());
    EXPECT_EQ(whole.outcome.kind, FileSendOutcome::Kind::Sent)
        << error_message(whole.outcome.error);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 40 MiB of text.
    EXPECT_TRUE(whole.received == bytes) << whole.received.size();
    EXPECT_EQ(whole.progress.total, bytes.size());
    // 40 MiB goes out as 16 + 16 + 8. Each piece needs at least one wait, which the next line
    // checks.
    EXPECT_EQ(whole.progress.pieces, 3) << "pieces of 16 MiB";
    EXPECT_GE(whole.progress.waits, whole.progress.pieces);

    // 17 MiB + 12345 = 17838137: beyond the first 16 MiB piece and not on a round boundary.
    const std::uint64_t offset = (17u << 20) + 12345;
    auto part = send_over_loopback(big, offset, 1001);
    EXPECT_EQ(part.outcome.kind, FileSendOutcome::Kind::Sent);
    EXPECT_EQ(part.received, bytes.substr(offset, 1001));

    // Asks for 100 bytes where 10 are left. Those 10 still reach the client, and the outcome tells
    // that the file ended too early.
    auto past_end = send_over_loopback(big, bytes.size() - 10, 100);
    EXPECT_EQ(past_end.outcome.kind, FileSendOutcome::Kind::FileShrank);
    EXPECT_EQ(past_end.received, bytes.substr(bytes.size() - 10));
    ::DeleteFileW(wide_of(big).c_str());
}

// A send timeout ends the wait for a client that stopped reading: the pending
// TransmitFile must give way when that wait is cancelled.
TEST_F(Files, ACancelledWaitCancelsAPendingTransmitFile) {
    const std::string big = root_ + "\\big.bin";
    // The size of one piece, so the transfer is still in its first TransmitFile when the timer
    // fires.
    const std::uint64_t size = 16u << 20;
    write_file(big, pattern(size));
    asio::io_context context;
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    // Opened separately so that the small receive buffer is set before connecting. With the small
    // send buffer and a client that does not read, 16 MiB cannot disappear into the system's
    // buffers and the transfer has to stall.
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(listener.local_endpoint());
    Socket server = listener.accept(context);
    server.set_option(asio::socket_base::send_buffer_size(4096));
    auto file = open_for_reading(big);
    ASSERT_TRUE(file);

    // Stays empty until send_file_body has returned, which tells a cancelled transfer from one
    // that never came back.
    std::optional<FileSendOutcome> outcome;
    CountingProgress progress;
    bool ended = false;
    asio::co_spawn(
        context,
        [&]() -> Task<void> {
            using namespace asio::experimental::awaitable_operators;
            auto sending = [&]() -> Task<void> {
                outcome = co_await send_file_body(server, file.value.get(), 0, size, progress);
            };
            asio::steady_timer timeout(context, std::chrono::milliseconds(300));
            // The || operator cancels the side that is still running when the other finishes, then
            // waits for it to end too. After 300 ms the timer wins, so ended becomes true just
            // when the transfer has given way.
            co_await (sending() ||
                      timeout.async_wait(asio::use_awaitable_t<asio::io_context::executor_type>()));
            ended = true;
        },
        asio::detached);
    // A limit and not run(), so a transfer that ignores the cancellation fails the test and does
    // not hang it.
    context.run_for(std::chrono::seconds(10));
    // Kept before the clean-up below, which can itself set ended by closing the socket.
    const bool ended_in_time = ended;
    if (!ended) {
        // Closing the socket ends the transfer, so that nothing is left pending.
        server.close();
        context.run_for(std::chrono::seconds(10));
    }
    EXPECT_TRUE(ended_in_time) << "the transfer went on after its wait was cancelled";
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, FileSendOutcome::Kind::SocketFailed);
    // The code Windows gives to a cancelled overlapped operation. It comes as a failure of the
    // socket, so a caller has to know from its own timer that this was a timeout.
    EXPECT_EQ(outcome->error.value(), ERROR_OPERATION_ABORTED) << error_message(outcome->error);
    EXPECT_LT(progress.total, size);
    // Lets go of the file before it is deleted; a handle still open could keep the name in place
    // and TearDown from removing the folder.
    file.value = File{};
    ::DeleteFileW(wide_of(big).c_str());
}

// Both listeners are prepared alike, between open and bind, since options on sharing an address
// take effect at bind. The second must fail even with that same preparation.
TEST(Listener, AnAddressInUseCannotBeBoundAgain) {
    asio::io_context context;
    tcp::acceptor first(context);
    first.open(tcp::v4());
    ASSERT_FALSE(prepare_listener(first));
    first.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    first.listen();
    tcp::acceptor second(context);
    second.open(tcp::v4());
    ASSERT_FALSE(prepare_listener(second));
    boost::system::error_code ec;
    // The overload with an error code gives the expected failure as a value; the other one would
    // throw.
    second.bind(first.local_endpoint(), ec);
    EXPECT_EQ(error_kind(ec), "AddrInUse") << ec.message();
    EXPECT_FALSE(waits_for_readiness());
    EXPECT_EQ(more_data_flag(), 0);
}

}  // namespace
}  // namespace orvane::platform

// End-to-end: the command line of the real binary. --help/-h and
// --version/-V print their text alone and exit 0; every other first argument
// is a configuration file's name, so a file named like an option is reached
// as ./--help.
#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "core/config.hpp"
#include "support/server_process.hpp"

namespace orvane::test {
namespace {

constexpr std::string_view banner = "OrvaneHTTP version 0.8.0 (2025-07-13)\n";

std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    for (unsigned char c : line) count += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
    return count;
}

TEST(CommandLine, VersionPrintsTheBannerLineAlone) {
    TempTree tree;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"--version", "config.json"}}) {
        SCOPED_TRACE(args.front() + " with " + std::to_string(args.size()) + " argument(s)");
        ExitResult run = run_to_exit(args, tree.root());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, banner);
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, HelpListsEveryConfigurationKeyAndTheManualInOneScreen) {
    TempTree tree;
    // A configuration file that would start a server if it were read.
    tree.write("--help", R"({"serverBindings": [{"basePath": "."}]})");
    ExitResult help = run_to_exit({"--help"}, tree.root());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    ASSERT_TRUE(help.out.starts_with("Usage: orvane_http [CONFIG]")) << help.out;
    EXPECT_EQ(help.out.find("OrvaneHTTP version"), std::string::npos) << "no banner";

    const std::vector<std::string> lines = lines_of(help.out);
    for (const std::string& line : lines) EXPECT_LE(columns(line), 80u) << line;
    for (const ConfigKeyHelp& key : config_keys()) {
        SCOPED_TRACE(key.key);
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("  " + key.key + " ");
        });
        ASSERT_NE(line, lines.end()) << help.out;
        const std::string type = std::string(" ").append(key.type).append(" ");
        const std::string default_text = std::string(" ").append(key.default_text);
        EXPECT_NE(line->find(type), std::string::npos) << *line;
        EXPECT_TRUE(line->ends_with(default_text)) << *line;
    }
    // Nothing is installed on Windows: the program is one file.
    const char* installed =
        on_platform("/share/doc/orvane-http/manual.html", "none installed on Windows");
    for (std::string_view place : {installed, "resources/manual.html", "/7b3e91c05d.html"}) {
        EXPECT_NE(help.out.find(place), std::string::npos) << place;
    }

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help", "config.json"}}) {
        SCOPED_TRACE(args.front() + " with " + std::to_string(args.size()) + " argument(s)");
        ExitResult again = run_to_exit(args, tree.root());
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, help.out);
        EXPECT_EQ(again.err, "");
    }
}

TEST(CommandLine, OtherArgumentsNameTheConfigurationFile) {
    TempTree tree;
    tree.write("--help", R"({"serverBindings": []})");
    tree.write("-V", R"({"serverBindings": []})");
    tree.write("good.json", R"({"serverBindings": []})");
    struct Case {
        std::vector<std::string> args;
        std::string file;  // the name start-up reports
        int status;
    };
    const Case cases[] = {
        {{"./--help"}, "./--help", 0},
        {{"./-V"}, "./-V", 0},
        {{"good.json", "--help"}, "good.json", 0},
        {{"good.json", "--version"}, "good.json", 0},
        // Near misses are file names like any other; these files do not exist
        // (on Windows, whose names ignore case, -v is the file -V and --HELP the file --help).
        {{"--verbose"}, "--verbose", 2},
        {{"-v"}, "-v", on_platform(2, 0)},
        {{"--HELP"}, "--HELP", on_platform(2, 0)},
        {{"-help"}, "-help", 2},
        {{"--help="}, "--help=", 2},
        {{"--"}, "--", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ExitResult run = run_to_exit(c.args, tree.root());
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.out.starts_with(std::string(banner) + "Using custom configuration file \"" +
                                        c.file + "\"\n"))
            << run.out;
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err, "Fatal error: Missing or invalid configuration file: " +
                                   debug_form(file_not_found()) + "\n");
        }
    }
}

TEST(CommandLine, ArgumentsThatAreNotUtf8StopStartUpWithTheirLossyText) {
    if (server_is_windows()) {
        // Wine turns the bytes it is given into valid UTF-16 (U+FFFD) before
        // the program sees them; the Windows platform tests give a child run
        // a lone surrogate instead.
        GTEST_SKIP() << "arguments from Linux reach a Windows program as valid UTF-16";
    }
    TempTree tree;
    tree.write("good.json", R"({"serverBindings": []})");
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::string> args;
        std::string fatal;  // the fatal stop's text after "Command-line argument "
    };
    const Case cases[] = {
        {{"\xFF"
          "abc"},
         "1 is not valid Unicode text: " + replacement + "abc"},
        // A later argument counts though it is otherwise ignored.
        {{"good.json", "x\xC3"}, "2 is not valid Unicode text: x" + replacement},
        // One replacement for each ill-formed piece; the first invalid argument is named.
        {{"\xE0\x80\x80", "\xFF"},
         "1 is not valid Unicode text: " + replacement + replacement + replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatal);
        ExitResult run = run_to_exit(c.args, tree.root());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, banner);
        EXPECT_EQ(run.err, "Fatal error: Command-line argument " + c.fatal + "\n");
    }

    // An option asked for first is answered before the arguments are checked.
    ExitResult version = run_to_exit({"--version", "\xFF"}, tree.root());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, banner);
    EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace orvane::test

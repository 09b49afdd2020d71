// End-to-end: start-up of the real binary: its console lines, log set-up,
// bindings and the ways start-up ends (exit 0, "Error:" with 1, fatal stop 2).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

// The first line of each run, printed before the configuration is read, so it is there even when
// start-up fails.
constexpr std::string_view banner = "OrvaneHTTP version 0.8.0 (2025-07-13)\n";
// Printed when no argument is given, before the file is opened: a missing config.json still leaves
// this line on stdout.
constexpr std::string_view default_file_line =
    "Using default configuration file \"config.json\". Pass a filename as argument to use a "
    "different file.\n";
// Appears only once the configuration has been accepted; the runs with a bad configuration end
// before it.
constexpr std::string_view features_line = "Enabled features: cache default logging\n";
std::string not_found_debug() {
    return debug_form(file_not_found());
}

// Matches from the bracket to the blank after Z, with or without a fraction, so one pattern serves
// every precision. The level behind it stays in the text and is compared.
const std::regex timestamp_pattern(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");

// Log lines with their timestamps replaced by "<ts>", so whole outputs compare exactly.
std::string strip_timestamps(const std::string& text) {
    return std::regex_replace(text, timestamp_pattern, "[<ts> ");
}

// The name goes between the quotes as it is, without escaping, even if it holds quotes itself.
std::string custom_file_line(std::string_view file) {
    return "Using custom configuration file \"" + std::string(file) + "\"\n";
}

std::string binding(std::string_view base, std::string_view address) {
    return R"({"basePath": ")" + std::string(base) + R"(", "bindAddress": ")" +
           std::string(address) + R"("})";
}

std::string loopback(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A listening IPv4 socket on a system-chosen loopback port, held for the
// life of the object, so the server cannot bind the same address.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads this as the size of the buffer and writes back the size it used.
        socklen_t length = sizeof address;
        // The port in address is still 0, which lets the system choose one. The order is fixed:
        // only after bind can getsockname put the chosen port into address.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("could not hold a loopback port");
        }
        // The socket calls hold the port in network byte order; the tests write it into addresses
        // as a plain number.
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time and might then close one that belongs
    // to something else.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// Creating the socket can succeed on a machine whose IPv6 is switched off, so the loopback address
// is bound as well. Port 0 means that no port has to be free for the check.
bool has_ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Sends request to [::1]:port and returns everything received until the server
// closes (the request should carry "Connection: close").
std::string exchange_over_ipv6(unsigned short port, std::string_view request) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    std::string received;
    // A failed connect or a short send skips the reading and gives an empty result, which the
    // callers' checks on the answer then reject. MSG_NOSIGNAL keeps a closed connection from
    // ending the test program with SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        pollfd ready{fd, POLLIN, 0};
        // The 5 seconds apply to each wait, not to the whole answer, so a server that falls silent
        // cannot hang the test.
        while (::poll(&ready, 1, 5000) > 0) {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            // 0 means that the server has closed the connection, a negative value is an error;
            // both end the answer with what has arrived.
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return received;
}

// Seconds since the epoch of a log timestamp's date and time (UTC), fraction ignored.
std::time_t utc_seconds_of(const std::string& line) {
    std::tm parts{};
    // The + 1 steps over the opening bracket. Parsing stops after the seconds, so a fraction and
    // the Z do no harm. A line without a timestamp gives 0, far outside the time window the caller
    // checks.
    if (::strptime(line.c_str() + 1, "%Y-%m-%dT%H:%M:%S", &parts) == nullptr) return 0;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return ::timegm(&parts);
}

TEST(StartupLines, DefaultFileWithEmptyBindingsPrintsStartupLinesAndExitsZero) {
    TempTree tree;
    tree.write("config.json", R"({"serverBindings": []})");
    ExitResult run = run_to_exit({}, tree.root());
    // With no bindings there is nothing to serve, so the process ends by itself and its complete
    // output can be compared.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The start-up lines carry no timestamp; the logger's own lines do. At level INFO the lines
    // about precision and cache must be absent.
    EXPECT_EQ(strip_timestamps(run.out), std::string(banner) + std::string(default_file_line) +
                                             std::string(features_line) +
                                             "Log level: INFO. Logging to: Stdout\n"
                                             "[<ts> INFO ] ===== Starting server =====\n");
}

TEST(StartupLines, CustomFileWithDebugModeAndDebugLevel) {
    TempTree tree;
    // The name is printed exactly as typed, quotes included (single ones on
    // Windows, which allows no double quote in a name).
    const std::string name = on_platform("my \"cfg\".json", "my 'cfg'.json");
    // The values differ from the defaults of 1000 entries and 60 seconds seen in other tests, so
    // the last line shows that the settings were read: 42 entries, TTL 5.
    tree.write(name, R"({"serverBindings": [], "debug": true, "log": {"level": "debug"},
                         "cache": {"size": 42, "ttl": 5}})");
    ExitResult run = run_to_exit({name}, tree.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(strip_timestamps(run.out),
              std::string(banner) + custom_file_line(name) + "DEBUG MODE ENABLED\n" +
                  std::string(features_line) +
                  "Log level: DEBUG. Logging to: Stdout\n"
                  "[<ts> DEBUG] Timestamp precision: None\n"
                  "[<ts> INFO ] ===== Starting server =====\n"
                  "[<ts> DEBUG] Creating cache with 42 entries and TTL 5 seconds\n");
}

TEST(StartupLines, SecondArgumentIsIgnored) {
    TempTree tree;
    tree.write("good.json", R"({"serverBindings": []})");
    // missing.json does not exist, so a server that opened the second file would end with status
    // 2.
    ExitResult run = run_to_exit({"good.json", "missing.json"}, tree.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(std::string(banner) + custom_file_line("good.json") +
                                    std::string(features_line)))
        << run.out;
}

TEST(StartupLines, TimestampPrecisionShapesEveryLogLine) {
    struct Case {
        // Holds its own JSON quotes, so that the bare null can stand in the same column as the
        // strings.
        std::string timestamp_setting;  // JSON value, or empty for none
        std::string debug_form;
        int fraction_digits;
    };
    // No setting, "none" and null all show as None, yet their timestamps have three digits, the
    // same as "ms". "µs" and "micros" are two spellings of one precision.
    const Case cases[] = {
        {"", "None", 3},
        {R"("none")", "None", 3},
        {"null", "None", 3},
        {R"("s")", "Some(Seconds)", 0},
        {R"("ms")", "Some(Millis)", 3},
        {R"("µs")", "Some(Micros)", 6},
        {R"("micros")", "Some(Micros)", 6},
        {R"("ns")", "Some(Nanos)", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("timestamp " + (c.timestamp_setting.empty() ? "absent" : c.timestamp_setting));
        TempTree tree;
        std::string log = R"({"level": "debug")";
        // The object is left open here. With "ms" it reads {"level": "debug", "timestamp": "ms"
        // and the two braces added when the file is written close it and the whole configuration.
        if (!c.timestamp_setting.empty()) log += R"(, "timestamp": )" + c.timestamp_setting;
        tree.write("config.json", R"({"serverBindings": [], "log": )" + log + "}}");
        // Read just before and just after the run, these two times enclose every timestamp the
        // server can have written.
        std::time_t before = std::time(nullptr);
        ExitResult run = run_to_exit({}, tree.root());
        std::time_t after = std::time(nullptr);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");

        std::vector<std::string> lines = lines_of(run.out);
        // Four start-up lines, then three log lines at indexes 4 to 6. The checks below use these
        // indexes, so another count has to stop the test here.
        ASSERT_EQ(lines.size(), 7u) << run.out;
        // For 3 digits this is \.\d{3}. For 0 it is empty, so a line with even a bare dot before
        // the Z does not match.
        const std::string fraction =
            c.fraction_digits == 0 ? "" : "\\.\\d{" + std::to_string(c.fraction_digits) + "}";
        const std::regex line_start(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})" + fraction +
                                    "Z (DEBUG|INFO )\\] .*");
        for (std::size_t i = 4; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], line_start)) << lines[i];
            // The timestamp is UTC wall-clock time.
            std::time_t stamp = utc_seconds_of(lines[i]);
            // A second of slack on each side allows for the dropped fraction and for clocks that
            // are read in slightly different ways.
            EXPECT_GE(stamp, before - 1) << lines[i];
            EXPECT_LE(stamp, after + 1) << lines[i];
            // The Windows clock counts in 100 ns.
            if (server_is_windows() && c.fraction_digits == 9) {
                // With nine digits the fraction takes indexes 21 to 29 and the Z index 30, so
                // these three characters are the last two digits and the Z.
                EXPECT_EQ(lines[i].substr(28, 3), "00Z") << lines[i];
            }
        }
        EXPECT_EQ(strip_timestamps(lines[4]), "[<ts> DEBUG] Timestamp precision: " + c.debug_form);
        EXPECT_EQ(strip_timestamps(lines[5]), "[<ts> INFO ] ===== Starting server =====");
        EXPECT_EQ(strip_timestamps(lines[6]),
                  "[<ts> DEBUG] Creating cache with 1000 entries and TTL 60 seconds");
    }
}

TEST(StartupLines, StderrOutputKeepsStartupLinesOnStdout) {
    TempTree tree;
    // The value is written in capitals and shown as Stderr: letter case does not matter for it.
    tree.write("config.json", R"({"serverBindings": [], "log": {"output": "STDERR"}})");
    ExitResult run = run_to_exit({}, tree.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(banner) + std::string(default_file_line) +
                           std::string(features_line) + "Log level: INFO. Logging to: Stderr\n");
    // Only the logger moves to stderr. The four start-up lines, the one naming the log target
    // among them, stay on stdout.
    EXPECT_EQ(strip_timestamps(run.err), "[<ts> INFO ] ===== Starting server =====\n");
}

TEST(StartupFailures, ConfigurationErrorsAreFatalStops) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config_json;  // written to config.json unless empty
        std::string expected_out;
        std::string expected_error;
    };
    // "missing.json" fails although a good config.json lies beside it: a named file has no
    // fallback. In the header rule the backslashes are doubled for C++, so the file holds the JSON
    // escapes \r\n. That error is placed at column 97, the brace that closes the rule, and not at
    // the value itself.
    const Case cases[] = {
        {"empty object",
         {},
         "{}",
         std::string(default_file_line),
         "Error(\"missing field `serverBindings`\", line: 1, column: 2)"},
        {"no config.json in the working folder",
         {},
         "",
         std::string(default_file_line),
         not_found_debug()},
        {"missing custom file",
         {"missing.json"},
         R"({"serverBindings": []})",
         custom_file_line("missing.json"),
         not_found_debug()},
        {"a header rule that would split answers",
         {},
         "{\"serverBindings\": [], \"headerRules\": [{\"path\": \"/**\", \"fields\": "
         "{\"X-A\": \"1\\r\\nSet-Cookie: a=b\"}}]}",
         std::string(default_file_line),
         "Error(\"invalid header rule headerRules[0]: field string \\\"X-A\\\": the value "
         "holds a character other than visible ASCII, space and tab, or starts or ends with a "
         "blank\", line: 1, column: 97)"},
        {"empty file name",
         {""},
         R"({"serverBindings": []})",
         custom_file_line(""),
         // Windows finds no path in an empty name.
         debug_form(os_error({2, "NotFound", "No such file or directory"}, {3, "NotFound", ""}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // An empty text means that no file is written at all, which is how the case without a
        // config.json is made.
        if (!c.config_json.empty()) tree.write("config.json", c.config_json);
        ExitResult run = run_to_exit(c.args, tree.root());
        EXPECT_EQ(run.status, 2);
        // The output stops after the line naming the file: the features and log level lines come
        // only after a configuration that was read without error.
        EXPECT_EQ(run.out, std::string(banner) + c.expected_out);
        EXPECT_EQ(run.err,
                  "Fatal error: Missing or invalid configuration file: " + c.expected_error + "\n");
    }
}

TEST(StartupLogFile, FileIsCreatedThenAppendedAcrossRuns) {
    TempTree tree;
    // Content from before the first run shows that opening the log does not cut the file short.
    tree.write("logs/server.log", "earlier line\n");
    const std::string log_path = tree.path("logs/server.log");
    tree.write("config.json",
               R"({"serverBindings": [], "log": {"level": "debug", "output": "file )" + log_path +
                   R"("}})");
    // The start-up lines go to stdout even if the log goes to a file, and they are the same in
    // both runs.
    const std::string expected_out = std::string(banner) + std::string(default_file_line) +
                                     std::string(features_line) +
                                     "Log level: DEBUG. Logging to: File(\"" + log_path + "\")\n";
    const std::string one_run =
        "[<ts> DEBUG] Timestamp precision: None\n"
        "[<ts> INFO ] ===== Starting server =====\n"
        "[<ts> DEBUG] Creating cache with 1000 entries and TTL 60 seconds\n";

    ExitResult first = run_to_exit({}, tree.root());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, expected_out);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(strip_timestamps(read_file(log_path)), "earlier line\n" + one_run);

    ExitResult second = run_to_exit({}, tree.root());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, expected_out);
    // The second run adds its three lines behind those of the first, so the block stands there
    // twice after the old line.
    EXPECT_EQ(strip_timestamps(read_file(log_path)), "earlier line\n" + one_run + one_run);
}

TEST(StartupLogFile, NewFileNameIsShownInDebugFormAndCreated) {
    TempTree tree;
    // The file name q"b\c.log: a quote and a backslash, escaped in the summary
    // line. Windows allows no quote in a name and reads the backslash as a
    // separator: there the name is q\c.log, the file c.log in folder q.
    tree.write(
        "config.json",
        on_platform<std::string>(R"({"serverBindings": [], "log": {"output": "file q\"b\\c.log"}})",
                                 R"({"serverBindings": [], "log": {"output": "file q\\c.log"}})"));
    // The server does not create folders on the way to its log file, so this one has to exist
    // before the run.
    if (server_is_windows()) tree.folder("q");
    ExitResult run = run_to_exit({}, tree.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The name is shown with its quote and backslash escaped, while the file itself, read below,
    // has the plain name.
    EXPECT_EQ(run.out, std::string(banner) + std::string(default_file_line) +
                           std::string(features_line) + "Log level: INFO. Logging to: File(" +
                           on_platform<std::string>(R"("q\"b\\c.log")", R"("q\\c.log")") + ")\n");
    EXPECT_EQ(strip_timestamps(read_file(tree.path(on_platform("q\"b\\c.log", "q/c.log")))),
              "[<ts> INFO ] ===== Starting server =====\n");
}

TEST(StartupLogFile, FileInMissingFolderEndsWithErrorStatusOne) {
    TempTree tree;
    tree.folder("www");
    // The binding is valid: it must never be reached.
    tree.write("config.json", R"({"serverBindings": [)" + binding("www", loopback(free_port())) +
                                  R"(], "log": {"output": "file nodir/x.log"}})");
    ExitResult run = run_to_exit({}, tree.root());
    EXPECT_EQ(run.status, 1);
    // The summary line names the log file before it is opened, so it is printed even though
    // opening fails. The "Starting server" line is missing because there is no logger to write it.
    EXPECT_EQ(run.out, std::string(banner) + std::string(default_file_line) +
                           std::string(features_line) +
                           "Log level: INFO. Logging to: File(\"nodir/x.log\")\n");
    // Windows tells a missing folder on the way (3) from a missing last name (2).
    EXPECT_EQ(run.err, "Error: " +
                           debug_form(os_error({2, "NotFound", "No such file or directory"},
                                               {3, "NotFound", ""})) +
                           "\n");
    // The failed start must not leave a folder behind either.
    EXPECT_FALSE(std::filesystem::exists(tree.path("nodir")));
}

// Linux and Windows have different numbers for the same error, so both are given and os_error
// picks by platform.
OsError address_in_use() {
    return os_error({98, "AddrInUse", "Address already in use"}, {10048, "AddrInUse", ""});
}

// The start-up lines of a run with the default log settings and custom.json.
std::string startup_prefix() {
    // Holds "<ts>" in place of a time, so it can only be compared with output that went through
    // strip_timestamps.
    return std::string(banner) + custom_file_line("custom.json") + std::string(features_line) +
           "Log level: INFO. Logging to: Stdout\n"
           "[<ts> INFO ] ===== Starting server =====\n";
}

TEST(StartupBindings, AddressesThatAreNotSocketAddressesAreFatalStops) {
    // The last three are the shorthand, hexadecimal and leading-zero forms
    // that some systems' address parsers take (inet_aton's).
    const std::string addresses[] = {
        "localhost:8080", "127.0.0.1",
        "127.0.0.1:",     "127.0.0.1:65536",
        "127.0.0.1:+80",  "127.0.0.1:-1",
        " 127.0.0.1:80",  "127.0.0.1:80 ",
        "::1:8080",       "[::1]",
        "[::1]:80x",      "[::1%lo]:80",
        "1.2.3:80",       "",
        "127.1:80",       "0x7f.0.0.1:80",
        "127.0.0.01:80",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE("bindAddress \"" + address + "\"");
        TempTree tree;
        tree.folder("www");
        tree.write("custom.json", R"({"serverBindings": [)" + binding("www", address) + "]}");
        ExitResult run = run_to_exit({"custom.json"}, tree.root());
        EXPECT_EQ(run.status, 2);
        // The addresses are looked at only after the server has logged its start, but before
        // anything is bound: no "Listening on" line follows the prefix.
        EXPECT_EQ(strip_timestamps(run.out), startup_prefix());
        EXPECT_TRUE(run.err.starts_with("Fatal error: ")) << run.err;
        EXPECT_NE(run.err.find("not a valid socket address"), std::string::npos) << run.err;
        // The address is quoted exactly as configured. Blanks before or after it stay visible, and
        // the empty one shows as two quotes.
        EXPECT_NE(run.err.find("\"" + address + "\""), std::string::npos) << run.err;
        // One line break means one message line, with no second report after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(StartupBindings, PortHeldByAnotherSocketEndsWithAddrInUse) {
    TempTree tree;
    tree.folder("www");
    // Has to stay in scope until the run has ended; its destructor would free the port and the
    // server could bind it.
    HeldPort held;
    tree.write("custom.json",
               R"({"serverBindings": [)" + binding("www", loopback(held.port())) + "]}");
    ExitResult run = run_to_exit({"custom.json"}, tree.root());
    // An address that is well formed but cannot be bound ends with "Error:" and status 1, unlike a
    // malformed one, which is a fatal stop with 2.
    EXPECT_EQ(run.status, 1);
    // "Listening on" is written only after a successful bind, so it must not show up here.
    EXPECT_EQ(strip_timestamps(run.out), startup_prefix());
    EXPECT_EQ(run.err, "Error: " + debug_form(address_in_use()) + "\n");
}

TEST(StartupBindings, SecondBindingOnTheSameAddressEndsWithAddrInUse) {
    TempTree tree;
    tree.folder("www");
    const std::string address = loopback(free_port());
    tree.write("custom.json", R"({"serverBindings": [)" + binding("www", address) + ", " +
                                  binding("www", address) + "]}");
    ExitResult run = run_to_exit({"custom.json"}, tree.root());
    EXPECT_EQ(run.status, 1);
    // Bindings are brought up one after the other. The first has logged its two lines by the time
    // the second fails on the same address, and the second logs nothing.
    EXPECT_EQ(strip_timestamps(run.out), startup_prefix() + "[<ts> INFO ] Listening on http://" +
                                             address +
                                             "\n"
                                             "[<ts> INFO ] Serving files from: www\n");
    EXPECT_EQ(run.err, "Error: " + debug_form(address_in_use()) + "\n");
}

TEST(StartupBindings, AddressNotOnThisMachineEndsWithAddrNotAvailable) {
    TempTree tree;
    tree.folder("www");
    // The address is from a block reserved for documentation, so it can be taken as belonging to
    // no real machine. It parses well, so the failure comes from bind.
    tree.write("custom.json", R"({"serverBindings": [)" + binding("www", "192.0.2.1:8080") + "]}");
    ExitResult run = run_to_exit({"custom.json"}, tree.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(strip_timestamps(run.out), startup_prefix());
    EXPECT_EQ(run.err,
              "Error: " +
                  debug_form(os_error({99, "AddrNotAvailable", "Cannot assign requested address"},
                                      {10049, "AddrNotAvailable", ""})) +
                  "\n");
}

TEST(StartupBindings, MissingBasePathOnSecondBindingIsFatalAfterBothBindingsLogged) {
    TempTree tree;
    tree.folder("www");
    const std::string second = loopback(free_port());
    // Port 0 binds a system-chosen port but is logged as configured; the base
    // path is logged as configured, not canonicalised.
    tree.write("custom.json", R"({"serverBindings": [)" + binding("./www/", "127.0.0.1:0") + ", " +
                                  binding("missing-folder", second) + "]}");
    ExitResult run = run_to_exit({"custom.json"}, tree.root());
    EXPECT_EQ(run.status, 2);
    // The folders are resolved only after both addresses are bound and logged. A missing folder
    // therefore shows up behind a full set of lines, though none of the bindings gets to serve.
    EXPECT_EQ(strip_timestamps(run.out), startup_prefix() +
                                             "[<ts> INFO ] Listening on http://127.0.0.1:0\n"
                                             "[<ts> INFO ] Serving files from: ./www/\n"
                                             "[<ts> INFO ] Listening on http://" +
                                             second +
                                             "\n"
                                             "[<ts> INFO ] Serving files from: missing-folder\n");
    EXPECT_EQ(run.err,
              "Fatal error: Base path \"missing-folder\" must exist and be canonicalizable\n");
}

// The system reads a path text only up to a NUL; a configured path holding
// one must fail as a name that cannot be resolved, never name the shorter path.
TEST(StartupFailures, ConfiguredPathsHoldingANulNameNothing) {
    TempTree tree;
    tree.write("www/index.html", "index");
    // The length has to be given: built from the text alone, the string would end at the NUL and
    // be empty.
    const std::string nul("\0", 1);

    // www exists, so a name cut at the NUL would resolve and the server would start. The doubled
    // backslash makes the file hold the JSON escape, not the byte.
    tree.write("config.json",
               R"({"serverBindings": [)" + binding("www\\u0000zzz", loopback(free_port())) + "]}");
    ExitResult base = run_to_exit({}, tree.root());
    EXPECT_EQ(base.status, 2);
    // The message holds the NUL as a raw byte between www and zzz, so the whole configured name is
    // reported.
    EXPECT_EQ(base.err,
              "Fatal error: Base path \"www" + nul + "zzz\" must exist and be canonicalizable\n");

    tree.write("config.json",
               R"({"serverBindings": [], "log": {"output": "file x.log\u0000.txt"}})");
    ExitResult log_file = run_to_exit({}, tree.root());
    // A bad log path ends with status 1, like a log file in a missing folder, and not as a
    // configuration error.
    EXPECT_EQ(log_file.status, 1);
    EXPECT_EQ(log_file.err, "Error: " +
                                debug_form(os_error({22, "InvalidInput", "Invalid argument"},
                                                    {123, "InvalidFilename", ""})) +
                                "\n");
    EXPECT_FALSE(std::filesystem::exists(tree.path("x.log"))) << "no file named by the cut path";

    // An index name holding a NUL names no file: the folder gets its listing.
    const unsigned short port = free_port();
    // www does hold an index.html. If the configured name were cut at the NUL, that page would
    // come back instead of the listing.
    ServerProcess server(
        tree.root(),
        R"({"serverBindings": [)" + binding("www", loopback(port)) +
            R"(], "enableDirectoryListing": true, "directoryIndex": ["index.html\u0000.txt"]})",
        port);
    ASSERT_TRUE(server.running()) << server.err();
    auto response = get(port, "/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    EXPECT_NE(response->body.find("Directory listing of /"), std::string::npos) << response->body;
}

TEST(StartupServing, LogsBindingsAndRequestsWithControlCharactersEscaped) {
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [)" + binding("www", loopback(port)) + "]}", port);
    ASSERT_TRUE(server.running()) << server.err();
    // The binding's lines follow the moment its listener accepts.
    ASSERT_TRUE(server.wait_for_output("Serving files from: www\n")) << server.out();
    // The server is started with config.json as an argument here, so the line for a custom file
    // appears and not the one for the default.
    EXPECT_EQ(strip_timestamps(server.out()),
              std::string(banner) + custom_file_line("config.json") + std::string(features_line) +
                  "Log level: INFO. Logging to: Stdout\n"
                  "[<ts> INFO ] ===== Starting server =====\n"
                  "[<ts> INFO ] Listening on http://" +
                  loopback(port) +
                  "\n"
                  "[<ts> INFO ] Serving files from: www\n");

    // Everything up to this point has been compared, so the next check takes only what the request
    // adds.
    std::size_t mark = server.out().size();
    auto response = get(port, "/a%0Ab.txt");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 404);
    // The decoded line feed is logged as a backslash and an n, so the request still makes exactly
    // two lines.
    EXPECT_EQ(strip_timestamps(server.output_since(mark, 2)),
              "[<ts> INFO ] IP \"127.0.0.1\" requested path \"a\\nb.txt\"\n"
              "[<ts> INFO ] Error: Path does not exist. " +
                  // Windows allows no control character in a name.
                  display_form(os_error({2, "NotFound", "No such file or directory"},
                                        {123, "InvalidFilename", ""})) +
                  "\n");

    // A path made to look like a second log line stays inside its own line.
    mark = server.out().size();
    // Decoded, the path holds a CR and LF, a text shaped like the start of a log line, and an
    // escape character that a terminal would obey.
    response = get(port, "/x%0D%0A%5B2020-01-01T00:00:00.000Z%20WARN%20%5D%20forged%1B%5B2J");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 404);
    std::string logged = server.output_since(mark, 2);
    std::vector<std::string> lines = lines_of(logged);
    // A raw line break from the path would give a third line.
    ASSERT_EQ(lines.size(), 2u) << logged;
    for (const std::string& line : lines) {
        EXPECT_TRUE(
            std::regex_search(line, std::regex(R"(^\[\d{4}-\d{2}-\d{2}T\S+Z (INFO |WARN )\] )")))
            << line;
        // The lines were split at LF, so CR and the escape character are what is left to look for.
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
    // The check stops after "forged", so it does not depend on how the escape character is written
    // out.
    EXPECT_NE(lines[0].find("requested path \"x\\r\\n[2020-01-01T00:00:00.000Z WARN ] forged"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(server.err(), "");
    EXPECT_TRUE(server.running());
}

// A configured page that names no regular file inside a binding's base
// folder (missing, a folder, a link leading out) is warned of once per
// binding at start-up; serving goes on, with the plain answers where the
// page is not there.
TEST(StartupServing, PagesThatAreNoFileInsideTheBaseFolderAreWarnedOf) {
    TempTree tree;
    tree.write("www/index.html", "<p>app</p>");
    tree.write("outside.html", "outside");
    tree.link("www/out.html", "../outside.html");
    // A folder with the name of the page: it exists, but it is no regular file, so "other" has no
    // usable fallback page.
    tree.folder("other/index.html");
    const unsigned short first = free_port();
    const unsigned short second = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [)" + binding("www", loopback(first)) + ", " +
                             binding("other", loopback(second)) +
                             R"(], "fallbackPage": "index.html", "notFoundPage": "out.html"})",
                         first);
    // Waits for the last warning of the second binding. Once it is there, both bindings have
    // written all their lines and the output can be compared as a whole.
    ASSERT_TRUE(
        server.wait_for_output("\"other\": until it is, 404 answers keep their plain body\n"))
        << server.out();
    const std::string missing_fallback =
        "fallbackPage \"index.html\" is not a regular file inside the base folder ";
    const std::string missing_page =
        "notFoundPage \"out.html\" is not a regular file inside the base folder ";
    // Each binding logs its address and folder, then its warnings, before the next one starts.
    // "www" has a good index.html and gets one warning; "other" gets two, the fallback page first.
    EXPECT_EQ(strip_timestamps(server.out()),
              std::string(banner) + custom_file_line("config.json") + std::string(features_line) +
                  "Log level: INFO. Logging to: Stdout\n"
                  "[<ts> INFO ] ===== Starting server =====\n"
                  "[<ts> INFO ] Listening on http://" +
                  loopback(first) +
                  "\n"
                  "[<ts> INFO ] Serving files from: www\n"
                  "[<ts> WARN ] " +
                  missing_page +
                  "\"www\": until it is, 404 answers keep their plain body\n"
                  "[<ts> INFO ] Listening on http://" +
                  loopback(second) +
                  "\n"
                  "[<ts> INFO ] Serving files from: other\n"
                  "[<ts> WARN ] " +
                  missing_fallback +
                  "\"other\": until it is, missing paths get the plain 404\n"
                  "[<ts> WARN ] " +
                  missing_page + "\"other\": until it is, 404 answers keep their plain body\n");
    // The path does not exist, so the fallback page of "www" answers. The same request to "other"
    // below has no page to fall back on and gets the plain 404.
    auto found = get(first, "/deep/link");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->body, "<p>app</p>");
    auto plain = get(second, "/deep/link");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status(), 404);
    EXPECT_EQ(plain->body, "Not Found");
    EXPECT_EQ(server.err(), "");
}

TEST(StartupServing, LevelOffPrintsStartupLinesOnly) {
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [)" + binding("www", loopback(port)) +
                             R"(], "log": {"level": "OFF"}})",
                         port);
    ASSERT_TRUE(server.running()) << server.err();
    // A file that exists, one that does not and a path that climbs out of the base folder: each
    // has to get an answer without leaving a log line.
    for (std::string_view target : {"/a.txt", "/missing.txt", "/../../etc/passwd"}) {
        auto response = get(port, target);
        ASSERT_TRUE(response) << target;
    }
    // A malformed request ends its connection with a warning, which OFF filters too.
    Client bad(port);
    bad.send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(bad.read_to_close().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // A line that must not come cannot be waited for, so a late one gets 200 ms to appear before
    // the output is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.out(), std::string(banner) + custom_file_line("config.json") +
                                std::string(features_line) +
                                "Log level: OFF. Logging to: Stdout\n");
    EXPECT_EQ(server.err(), "");
}

TEST(StartupServing, Ipv6LoopbackServesAndLogsCompressedAddress) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port6 = free_port();
    const unsigned short port4 = free_port();
    // The IPv6 binding comes first so it is listening once the IPv4 one accepts.
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [)" +
                             binding("www", "[0:0:0:0:0:0:0:1]:" + std::to_string(port6)) + ", " +
                             binding("www", loopback(port4)) + "]}",
                         port4);
    ASSERT_TRUE(server.running()) << server.err();
    // Being able to connect does not mean that the lines are written yet, so the test waits for
    // the later of the two "Listening" lines.
    ASSERT_TRUE(server.wait_for_output("Listening on http://" + loopback(port4) + "\n"))
        << server.out();
    // The address is configured with all its zeros written out and is logged as [::1], so the
    // server logs the parsed address and not the configured text.
    EXPECT_NE(strip_timestamps(server.out())
                  .find("[<ts> INFO ] Listening on http://[::1]:" + std::to_string(port6) +
                        "\n[<ts> INFO ] Serving files from: www\n"
                        "[<ts> INFO ] Listening on http://" +
                        loopback(port4) + "\n"),
              std::string::npos)
        << server.out();

    std::size_t mark = server.out().size();
    // "Connection: close" makes the server end the connection, so the helper returns at once and
    // not after its 5-second wait.
    std::string answer =
        exchange_over_ipv6(port6, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The blank line directly before alpha shows that the body is exactly the file's five bytes.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nalpha")) << answer;
    EXPECT_EQ(strip_timestamps(server.output_since(mark, 2)),
              "[<ts> INFO ] IP \"::1\" requested path \"a.txt\"\n"
              "[<ts> INFO ] Full path: " +
                  server_path(tree.path("www/a.txt")) + "\n");
    EXPECT_EQ(server.err(), "");
}

TEST(StartupServing, DualStackListenerShowsMappedIpv4Clients) {
    if (server_is_windows())
        GTEST_SKIP() << "an IPv6 listener on Windows takes IPv6 clients only by default";
    // On Linux 0 means that an IPv6 listener on the wildcard address takes IPv4 clients too. If
    // the file cannot be read the texts differ and the test is skipped.
    if (!has_ipv6_loopback() || read_file("/proc/sys/net/ipv6/bindv6only") != "0\n") {
        GTEST_SKIP() << "no dual-stack IPv6 listener on this machine";
    }
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(
        tree.root(),
        R"({"serverBindings": [)" + binding("www", "[::]:" + std::to_string(port)) + "]}", port);
    ASSERT_TRUE(server.running()) << server.err();
    ASSERT_TRUE(server.wait_for_output("Serving files from: www\n")) << server.out();
    EXPECT_NE(strip_timestamps(server.out())
                  .find("[<ts> INFO ] Listening on http://[::]:" + std::to_string(port) + "\n"),
              std::string::npos)
        << server.out();

    std::size_t mark = server.out().size();
    // This client connects over IPv4 although the only listener is an IPv6 one, so the server sees
    // its address in the mapped form.
    auto response = get(port, "/a.txt");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "alpha");
    EXPECT_EQ(strip_timestamps(server.output_since(mark, 2)),
              "[<ts> INFO ] IP \"::ffff:127.0.0.1\" requested path \"a.txt\"\n"
              "[<ts> INFO ] Full path: " +
                  server_path(tree.path("www/a.txt")) + "\n");

    mark = server.out().size();
    // The same listener now gets a real IPv6 client, whose address is logged without the ::ffff:
    // prefix.
    std::string answer =
        exchange_over_ipv6(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nalpha")) << answer;
    EXPECT_NE(server.output_since(mark, 2).find("IP \"::1\" requested path \"a.txt\""),
              std::string::npos);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace orvane::test

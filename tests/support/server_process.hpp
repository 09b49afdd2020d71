// End-to-end test support: temporary trees, the real server binary started on
// a free loopback port, and a raw-socket HTTP client that does not normalise
// anything it sends or receives.
//
// The program under test is the binary built beside the tests, or the one
// ORVANE_TEST_SERVER names. A Windows program (a name ending in .exe) is
// started under Wine (WINEDEBUG=-all, the WINEPREFIX of the environment),
// and the lines Wine itself writes to its standard error are left out of
// what the tests see; the helpers below give the texts that legitimately
// differ on that platform.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::test {

// A fresh folder under the test temp dir, removed with everything in it.
class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view relative) const;
    // Creates parent folders as needed.
    void write(std::string_view relative, std::string_view content) const;
    void folder(std::string_view relative) const;
    void link(std::string_view relative, const std::string& target) const;

private:
    std::string root_;
};

// The program the end-to-end tests start, and whether it is a Windows program run under Wine.
const std::string& server_program();
bool server_is_windows();
// The value for the platform of the program under test.
template <class T>
T on_platform(T linux_value, T windows_value) {
    return server_is_windows() ? windows_value : linux_value;
}
// The canonical form the program gives a path of the test's tree (an absolute
// Linux path): the path itself on Linux, and under Wine the verbatim form of
// its Z: drive name, \\?\Z:\tmp\x\a.txt for /tmp/x/a.txt.
std::string server_path(std::string_view linux_path);
// A path in the program's debug form: in double quotes, with backslashes and
// double quotes escaped.
std::string debug_path(std::string_view path);

// One operating-system error as the program reports it: the code, its kind,
// and the system's message. A Windows message left empty is the one the
// system's FormatMessageW gives for the code, obtained when first needed
// (under Wine it differs from real Windows, and some codes have none: then
// the stand-in "OS Error N (FormatMessageW() returned error F)").
struct OsError {
    int code = 0;
    std::string kind;
    std::string message;
};
// The error the program under test reports: linux on Linux, windows under Wine.
OsError os_error(OsError linux_error, OsError windows_error);
// "Os { code: N, kind: KIND, message: \"TEXT\" }"
std::string debug_form(const OsError& error);
// "TEXT (os error N)"
std::string display_form(const OsError& error);
// The program's usual not-found error for a name in an existing folder
// (ENOENT, or ERROR_FILE_NOT_FOUND on Windows).
OsError file_not_found();

std::string read_file(const std::string& path);
// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// How often part occurs in text (overlapping occurrences counted).
std::size_t occurrences(std::string_view text, std::string_view part);
// How many change notifications the system queues for one watcher before it
// drops them (Linux: /proc/sys/fs/inotify/max_queued_events).
unsigned long notification_queue_limit();
// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();
// Bytes whose every 8-byte group spells its own offset, so any wrong range shows.
std::string offset_pattern(std::size_t size);

struct ExitResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs program (the one under test unless named) to completion in
// working_dir, with a time limit (doubled under Wine).
ExitResult run_to_exit(const std::vector<std::string>& args, const std::string& working_dir,
                       std::chrono::seconds limit = std::chrono::seconds(20),
                       const std::string& program = server_program());

struct ServerOptions {
    // The server's RLIMIT_NOFILE (soft, hard); 0 and 0 leave the test's own.
    // Linux only: a Windows program has no such limits.
    unsigned open_files_soft_limit = 0;
    unsigned open_files_hard_limit = 0;
    // A mount namespace of its own, with every mount private to it (Linux,
    // as root): mounts_in() changes it without touching the machine's.
    bool private_mounts = false;
    // The first process (PID 1) of a PID namespace of its own (Linux; in a
    // user namespace of its own too when the test is not root).
    bool own_pid_namespace = false;
    // Linux: the server may use only the first this many processors of the
    // test's, and so runs that many workers (each holds a few descriptors of
    // its own); 0 leaves it every processor.
    unsigned processors = 0;
};

// Whether this process may make mount namespaces (root on Linux).
bool can_make_mount_namespaces();
// Whether this process may make PID namespaces (Linux: as root, or through
// a user namespace of its own).
bool can_make_pid_namespaces();
// Runs a shell command inside the mount namespace of process pid; its exit status.
int run_in_mounts_of(int pid, const std::string& command);
// The resident memory of process pid in KiB (/proc/PID/status: VmRSS, or
// VmHWM for the peak).
std::size_t resident_kib(int pid, std::string_view field = "VmRSS");

// The running server; killed and reaped on destruction, with every process
// it started (it runs in a process group of its own).
class ServerProcess {
public:
    // Writes config_json to working_dir/config.json and starts the binary
    // there with that file, then waits until port accepts connections.
    ServerProcess(const std::string& working_dir, const std::string& config_json,
                  unsigned short port, ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool running() const;
    // Sends the signal to the server's process (Linux numbers).
    void send_signal(int number) const;
    // The server's wait status (as waitpid gives it) once it has ended,
    // waiting up to limit; nothing while it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) const;
    unsigned short port() const { return port_; }
    int pid() const { return pid_; }
    // User and system CPU time the server's process has used so far (/proc/PID/stat).
    std::chrono::milliseconds cpu_time() const;
    std::string out() const;  // everything written to standard output so far
    std::string err() const;
    // Waits until standard output holds text (log lines are written after the
    // response), up to a limit; returns whether it appeared.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The size of standard output once it has not grown for a moment: the log
    // lines of requests answered before may still be on their way, and a mark
    // taken earlier would count them as the next request's.
    std::size_t settled_size() const;
    // Standard output written since mark (a size of out()), once it holds at
    // least lines whole lines: a worker's log lines leave at the end of its
    // loop's turn, after the response they belong to was sent, and the lines
    // of one request leave together. Waits up to limit; for no lines, a short
    // while in which stray lines could still arrive.
    std::string output_since(std::size_t mark, std::size_t lines,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    std::string dir_;
    unsigned short port_;
    int pid_ = -1;
    mutable std::optional<int> wait_status_;  // once the process has been reaped
};

struct HttpResponse {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // exact name
    int status() const;
};

// The wire form of answers with the date's value left out, so that tables
// compare whole answers: a response as received, its date's value "*"; and
// an expected answer (HTTP/1.1 status, fields, then "date: *", the body).
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string wire(const HttpResponse& response);
std::string answer(const std::string& status, const Fields& fields, const std::string& body);

// A raw TCP connection to 127.0.0.1.
class Client {
public:
    // receive_buffer: a small SO_RCVBUF makes the server's sends block early.
    explicit Client(unsigned short port, int receive_buffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes);
    // Reads one response; the body is read by content-length unless head_only.
    // Returns nothing when the connection closed or failed first.
    std::optional<HttpResponse> read_response(bool head_only = false);
    // Reads until the server closes (or the limit passes); returns what came.
    std::string read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the server closed the connection (read returns 0 or an error) within limit.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void close();
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds limit);
    int fd_ = -1;
    std::string pending_;
};

// One request on a fresh connection.
std::optional<HttpResponse> get(unsigned short port, std::string_view target,
                                std::string_view extra_headers = {});

}  // namespace orvane::test

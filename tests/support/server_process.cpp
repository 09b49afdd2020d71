/*
 * Runs the HTTP server under test as a real child process, talks to it over loopback TCP and
 * builds the text that its answers and log lines are compared with. A test makes a scratch
 * directory, picks a port and starts a server there; the server's standard streams go to files in
 * that directory, and each look at its output rereads those files. One program path, fixed at
 * first use, decides whether the server is a Linux program or a Windows one under Wine, and paths,
 * error texts, time limits and signals follow from it. Exit state is shared through a stored wait
 * status: once the child is reaped, its pid is no longer signalled. The raw client keeps surplus
 * bytes between reads, so several responses can be taken from one connection.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::test {

namespace fs = std::filesystem;

// mkdtemp replaces the X characters in pattern in place, so pattern holds the real name
// afterwards. The canonical form resolves symbolic links in the temporary directory's own path, so
// root_ matches paths that a program reports after resolving them itself.
TempTree::TempTree() {
    std::string pattern = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern).string();
}

// The error_code overload keeps remove_all from throwing, which in a destructor would end the test
// program. A tree that cannot be fully removed is left behind silently.
TempTree::~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view relative) const {
    return root_ + "/" + std::string(relative);
}

// Creates missing parent folders first, and replaces the content of a file that already exists.
// Binary mode and an explicit size let the content hold any bytes, zero bytes included.
void TempTree::write(std::string_view relative, std::string_view content) const {
    fs::path target = path(relative);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempTree::folder(std::string_view relative) const {
    fs::create_directories(path(relative));
}

// The target is stored in the link as given and need not exist, so dangling and relative links can
// be made. Only the link's own parent folders are created.
void TempTree::link(std::string_view relative, const std::string& target) const {
    fs::path where = path(relative);
    fs::create_directories(where.parent_path());
    fs::create_symlink(target, where);
}

// Read from the environment once, at the first call; later changes to the variable have no effect.
// A variable set to the empty string counts as unset and gives the built-in path.
const std::string& server_program() {
    static const std::string program = [] {
        const char* chosen = std::getenv("ORVANE_TEST_SERVER");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : ORVANE_HTTP_BINARY);
    }();
    return program;
}

bool server_is_windows() {
    static const bool windows = server_program().ends_with(".exe");
    return windows;
}

std::string server_path(std::string_view linux_path) {
    if (!server_is_windows()) return std::string(linux_path);
    // Wine shows the whole Linux file system as drive Z:.
    std::string path = "\\\\?\\Z:";
    for (char c : linux_path) path += c == '/' ? '\\' : c;
    return path;
}

namespace {

// The system's message for a Win32 or Winsock code as FormatMessageW gives it
// under the Wine the tests use, from the small Windows program that
// ORVANE_TEST_SYSTEM_MESSAGES names (scripts/test-windows-e2e.sh builds it).
std::string windows_system_message(int code) {
    static std::mutex lock;
    static std::map<int, std::string> known;
    // Held while the helper program runs too, so that threads asking for the same code start it
    // once and the later ones find the stored message.
    std::lock_guard<std::mutex> guard(lock);
    if (auto found = known.find(code); found != known.end()) return found->second;
    const char* helper = std::getenv("ORVANE_TEST_SYSTEM_MESSAGES");
    if (helper == nullptr || *helper == '\0') {
        throw std::runtime_error(
            "ORVANE_TEST_SYSTEM_MESSAGES names no program to read system messages with");
    }
    TempTree scratch;
    ExitResult run =
        run_to_exit({std::to_string(code)}, scratch.root(), std::chrono::seconds(20), helper);
    if (run.status != 0) throw std::runtime_error("the system message program failed: " + run.err);
    std::string message = run.out;
    // Strips all trailing line ends, so that the message can stand inside a one-line error text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return known[code] = message;
}

// Escapes just these five characters; other bytes, such as further control characters or UTF-8
// sequences, pass through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string debug_path(std::string_view path) {
    std::string out = "\"";
    append_escaped(out, path);
    return out + "\"";
}

// Picks the error for the platform the server was built for. An empty Windows message is a request
// to look the text up by code, which starts a helper program the first time a code is seen; a
// message given by the caller is kept.
OsError os_error(OsError linux_error, OsError windows_error) {
    if (!server_is_windows()) return linux_error;
    if (windows_error.message.empty())
        windows_error.message = windows_system_message(windows_error.code);
    return windows_error;
}

// Gives, for code 2, Os { code: 2, kind: NotFound, message: "No such file or directory" }, with
// the message escaped but the kind written as it is.
std::string debug_form(const OsError& error) {
    std::string out =
        "Os { code: " + std::to_string(error.code) + ", kind: " + error.kind + ", message: \"";
    append_escaped(out, error.message);
    return out + "\" }";
}

std::string display_form(const OsError& error) {
    return error.message + " (os error " + std::to_string(error.code) + ")";
}

OsError file_not_found() {
    return os_error({2, "NotFound", "No such file or directory"}, {2, "NotFound", ""});
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The
// polling methods below rely on this when they look at output.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline ends the last line and does not start another: "a\n\nb\n" gives "a", "" and "b".
// Carriage returns stay in the lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Overlapping matches count, since the search moves on by one character and not by the length of
// part: "aa" occurs twice in "aaa".
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + 1))
        ++count;
    return count;
}

unsigned long notification_queue_limit() {
    unsigned long limit = 16384;
    if (std::FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        // Goes back to the default if the file holds no readable number.
        if (std::fscanf(file, "%lu", &limit) != 1) limit = 16384;
        std::fclose(file);
    }
    return limit;
}

bool can_make_mount_namespaces() {
    if (::geteuid() != 0) return false;
    // Tried in a child, which ends at once: the test's own namespace stays.
    pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of stdio buffers that the child has copied
    // from the test, so nothing runs or is printed twice.
    if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

namespace {

// The namespaces a PID namespace of its own takes: a user namespace too when
// not root, where making one needs no privilege.
int pid_namespace_flags() {
    return ::geteuid() == 0 ? CLONE_NEWPID : CLONE_NEWPID | CLONE_NEWUSER;
}

}  // namespace

// Tries the same flags that the real start uses, in a child that ends at once. A failed fork also
// counts as no.
bool can_make_pid_namespaces() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(pid_namespace_flags()) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The command is put between single quotes, so it must not contain one itself. Its standard error
// joins the test's standard output. The result is the exit status, or -1 if the shell could not be
// started or did not exit normally.
int run_in_mounts_of(int pid, const std::string& command) {
    const std::string line =
        "nsenter --target " + std::to_string(pid) + " --mount -- sh -c '" + command + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t resident_kib(int pid, std::string_view field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow directly, so that a field which is just the start of a longer name
        // does not match: "VmR" does not find "VmRSS:".
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            // stoul skips the blanks before the number and stops at the unit, so "VmRSS:   1234
            // kB" gives 1234. A process that is gone has no readable status file, and the result
            // is then 0.
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// The address has port 0, which asks the kernel to choose an unused port, and getsockname tells
// which one it chose. The socket is closed before returning so that the server can bind the port
// itself.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each group of eight bytes is its own offset in seven hexadecimal digits and a bar, so a
// misplaced piece of a body shows where it came from. For size 20 the groups 0000000|, 0000008|
// and 0000010| are written and the 24 bytes cut to 20.
std::string offset_pattern(std::size_t size) {
    std::string out;
    out.reserve(size + 8);
    char group[32];
    for (std::size_t at = 0; at < size; at += 8) {
        std::snprintf(group, sizeof group, "%07zx|", at);
        out.append(group, 8);
    }
    out.resize(size);
    return out;
}

namespace {

// Starts the binary with descriptor limits: fork, set the limits, exec. The
// child closes every inherited descriptor above the standard three, so the
// limit leaves the server a known number of descriptors.
// Starts a Linux program by fork and exec, for what posix_spawn cannot set:
// a descriptor limit, a mount or PID namespace of its own. The child of a
// clone with a new PID namespace is that namespace's first process, and the
// test's own child all the same.
pid_t spawn_forked(std::vector<char*>& argv, const std::string& working_dir,
                   const std::string& out_path, const std::string& err_path,
                   const ServerOptions& options) {
    const rlimit open_files{options.open_files_soft_limit, options.open_files_hard_limit};
    cpu_set_t processors;
    CPU_ZERO(&processors);
    // The mask is worked out before the fork, where a failure can still be thrown to the caller.
    // It takes the lowest processors the test itself may use: with 2, 3 and 5 allowed and two
    // wanted, it holds 2 and 3. If fewer are allowed than wanted, it holds all of them.
    if (options.processors != 0) {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            throw std::runtime_error("sched_getaffinity failed");
        }
        for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.processors; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &processors);
            ++taken;
        }
    }
    // With a null stack the raw clone call behaves like fork: the child goes on from here on its
    // copy of the stack. SIGCHLD in the flags lets the test wait for it with plain waitpid.
    pid_t pid = options.own_pid_namespace
                    ? static_cast<pid_t>(::syscall(SYS_clone, pid_namespace_flags() | SIGCHLD,
                                                   nullptr, nullptr, nullptr, nullptr))
                    : ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // Only async-signal-safe calls from here on.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are moved to descriptors 0 to 2 before everything from 3 up is closed, as the
    // other order would close them first. A failure here cannot be thrown to the test, because
    // this is the child; it shows as exit status 127, as does a failed execve.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(working_dir.c_str()) != 0 || ::close_range(3, ~0u, 0) != 0 ||
        (options.open_files_hard_limit != 0 && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) ||
        (options.processors != 0 && ::sched_setaffinity(0, sizeof processors, &processors) != 0)) {
        ::_exit(127);
    }
    // Mounts made in the new namespace stay there, and the test's own do
    // not reach it.
    if (options.private_mounts &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        ::_exit(126);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
}

// The environment of a program started under Wine: the test's own, with
// Wine's diagnostics off so that the program's standard error is its own.
std::vector<std::string> wine_environment() {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // An inherited WINEDEBUG is dropped, not just followed by a second one, because a lookup
        // in an environment with duplicates may find the first.
        if (!std::string_view(*variable).starts_with("WINEDEBUG="))
            variables.emplace_back(*variable);
    }
    variables.emplace_back("WINEDEBUG=-all");
    return variables;
}

// Starts program (a Windows one through the wine loader on the PATH, in a
// process group of its own so that it can be ended with everything it
// started) with its standard streams on files.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& working_dir, const std::string& out_path,
            const std::string& err_path, ServerOptions options = {}) {
    const bool windows = program.ends_with(".exe");
    std::vector<std::string> copies;
    if (windows) copies.emplace_back("wine");
    copies.push_back(program);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of copies, so copies must not grow or go away until the
    // program has been started.
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Any one of these options leads to the fork path. There, a program that cannot be executed
    // yields a pid and exit status 127, while posix_spawn below reports a start error that is
    // thrown.
    if (options.open_files_hard_limit != 0 || options.private_mounts || options.own_pid_namespace ||
        options.processors != 0) {
        if (windows) throw std::runtime_error("descriptor limits and namespaces are Linux matters");
        return spawn_forked(argv, working_dir, out_path, err_path, options);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so the directory changes before the output
    // files are opened. Relative output paths would be looked up inside working_dir; the callers
    // build them from working_dir, which should therefore be absolute.
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    int rc;
    if (windows) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's pid. That is what lets a signal sent
        // to the negative pid reach everything the wine loader started.
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> variables = wine_environment();
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
    } else {
        rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

// Standard error of a program under Wine without the lines Wine itself
// writes there whatever WINEDEBUG says: "wine client error:..." when a thread
// is cut off from the wineserver as the process ends.
std::string without_wine_lines(std::string text) {
    constexpr std::string_view wine_line = "wine client error:";
    for (std::size_t at = text.find(wine_line); at != std::string::npos;
         at = text.find(wine_line, at)) {
        // Only a match at the start of a line is Wine's own; the same words in the middle of a
        // line are stepped over and kept. After an erase, at already points to the next line, so
        // neighbouring Wine lines are removed too.
        if (at != 0 && text[at - 1] != '\n') {
            at += wine_line.size();
            continue;
        }
        std::size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return text;
}

// Ends a process started by spawn: a program under Wine with its whole group.
void kill_started(const std::string& program, pid_t pid) {
    ::kill(program.ends_with(".exe") ? -pid : pid, SIGKILL);
}

// A successful probe is a real connection, closed without a request, so the server sees one
// connection more than the test makes itself.
bool can_connect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The process id keeps names of parallel test programs apart and the counter those within one
// program, as in dir/.stdout-4321-1.
std::string unique_name(const std::string& dir, std::string_view stem) {
    static int counter = 0;
    return dir + "/." + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

}  // namespace

// Output goes to files and not pipes, so a program that writes a lot cannot block on a full pipe
// while this loop just polls for its end. At the limit the program is killed and then reaped; what
// it had written until then is still returned.
ExitResult run_to_exit(const std::vector<std::string>& args, const std::string& working_dir,
                       std::chrono::seconds limit, const std::string& program) {
    std::string out_path = unique_name(working_dir, "stdout");
    std::string err_path = unique_name(working_dir, "stderr");
    pid_t pid = spawn(program, args, working_dir, out_path, err_path);
    if (program.ends_with(".exe")) limit *= 2;  // Wine starts a program slower
    auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill_started(program, pid);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ExitResult result;
    // A status of -1 stands for an end by a signal, which covers both a crash and the kill at the
    // time limit.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    if (program.ends_with(".exe")) result.err = without_wine_lines(std::move(result.err));
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

ServerProcess::ServerProcess(const std::string& working_dir, const std::string& config_json,
                             unsigned short port, ServerOptions options)
    : dir_(working_dir), port_(port) {
    // The temporary stream is closed at the end of this statement, so the configuration is
    // completely written before the server starts.
    std::ofstream(dir_ + "/config.json") << config_json;
    // The output names are fixed, so two servers running at once need separate directories.
    // Opening truncates the files: a server started again in the same directory begins with empty
    // output.
    pid_ = spawn(server_program(), {"config.json"}, dir_, dir_ + "/.server-stdout",
                 dir_ + "/.server-stderr", options);
    // Wine takes a second or more to start a program.
    const int attempts = server_is_windows() ? 3000 : 1000;
    // Waits about 10 seconds for a Linux server and 30 under Wine. A server that ends early, for
    // instance over its configuration, is no error here: the object is still constructed, and the
    // test can ask for the exit status and output.
    for (int i = 0; i < attempts; ++i) {
        if (can_connect(port_)) break;
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The port accepts as soon as the listener listens, a moment before the
    // binding's start-up lines are written; a test's first request can
    // overtake them (under Wine often, on a loaded machine now and then).
    // Wait until the output has stayed still for a while.
    std::size_t size = out().size();
    // Ten equal sizes in a row, about 100 ms, end the wait, and any growth starts the count again.
    // Output that never rests stops the loop after 300 rounds, about 3 seconds.
    for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::size_t now = out().size();
        still = now == size ? still + 1 : 0;
        size = now;
    }
}

ServerProcess::~ServerProcess() {
    // A stored wait status means the child has been reaped and its pid may already belong to
    // another process, so it must not be killed.
    if (pid_ > 0 && !wait_status_) {
        kill_started(server_program(), pid_);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Reaps the child when it has ended and keeps its status, since waitpid hands that out only once.
// The methods that need the status go through here, and after the first success the kernel is not
// asked again.
bool ServerProcess::running() const {
    if (wait_status_) return false;
    int wstatus = 0;
    const pid_t reaped = ::waitpid(pid_, &wstatus, WNOHANG);
    if (reaped == pid_) wait_status_ = wstatus;
    return reaped == 0;
}

void ServerProcess::send_signal(int number) const {
    if (!wait_status_) ::kill(server_is_windows() ? -pid_ : pid_, number);
}

// The value is the raw status from waitpid, to be read with WIFEXITED and its companions, not an
// exit code. No value means the limit passed first.
std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return wait_status_;
}

std::chrono::milliseconds ServerProcess::cpu_time() const {
    // Fields after the command name, which is in parentheses and may hold
    // spaces: state is the 3rd field, utime the 14th and stime the 15th.
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // Starts after the last closing parenthesis, as the command name may contain some itself; the
    // first word read is then field 3. If the file cannot be read, rfind finds nothing, npos + 1
    // wraps to 0 and the result is zero time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stoull(field);
    }
    // Clock ticks become milliseconds: 150 ticks at 100 per second are 1500 ms.
    return std::chrono::milliseconds(ticks * 1000 /
                                     static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

std::string ServerProcess::out() const {
    return read_file(dir_ + "/.server-stdout");
}
std::string ServerProcess::err() const {
    std::string text = read_file(dir_ + "/.server-stderr");
    return server_is_windows() ? without_wine_lines(std::move(text)) : text;
}

// Searches all output since the start, so text printed before the call matches at once. To see
// just what a request added, take a mark first and use output_since.
bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Returns once two readings 30 ms apart agree, or after about 2 seconds with the latest size. The
// result serves as the mark for output_since.
std::size_t ServerProcess::settled_size() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t size = out().size();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::size_t now = out().size();
        if (now == size || std::chrono::steady_clock::now() > deadline) return now;
        size = now;
    }
}

std::string ServerProcess::output_since(std::size_t mark, std::size_t lines,
                                        std::chrono::milliseconds limit) const {
    // Zero lines means that no output is expected: the method then waits out the limit, at most
    // 100 ms, and returns whatever came, ideally nothing.
    if (lines == 0) limit = std::min(limit, std::chrono::milliseconds(100));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string text = out();
        text.erase(0, std::min(mark, text.size()));
        // A last line without its newline is still being written, so the wait goes on even if
        // enough lines are there. At the deadline the text is returned as it stands, and the
        // caller must check it.
        const bool whole = text.empty() || text.back() == '\n';
        const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if ((lines > 0 && whole && count >= lines) || std::chrono::steady_clock::now() > deadline) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(lines > 0 ? 2 : 10));
    }
}

// Names are compared byte for byte, case included, and the first of several equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// In "HTTP/1.1 200 OK" the code is at positions 9 to 11, so a status line shorter than 12
// characters gives 0.
int HttpResponse::status() const {
    return status_line.size() >= 12 ? std::atoi(status_line.substr(9, 3).c_str()) : 0;
}

Client::Client(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect, because the TCP window scale is settled during the handshake and
    // depends on this buffer.
    if (receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is not thrown: fd_ stays -1, sending then does nothing and reading gives
    // no data.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Loops because the kernel may take just part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test; the error is dropped, and
// the test notices it when reading.
void Client::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Waits for one piece of data and adds it to pending_. False covers a timeout, the end of the
// stream and an error alike.
bool Client::fill(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<HttpResponse> Client::read_response(bool head_only) {
    // Applies to each wait for more data, not to the whole response.
    const auto limit = std::chrono::seconds(10);
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(limit)) return std::nullopt;
    }
    HttpResponse response;
    std::string head = pending_.substr(0, end);
    // Removes the head and its blank line; what follows is the body and perhaps the start of the
    // next response. If the body then fails to arrive, the head is gone and the response cannot be
    // read again.
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    while (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        // The head was cut before its final blank line, so the last header has no line end; npos
        // makes it run to the end of the head and stops the loop.
        line_end = head.find("\r\n", start);
        std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t length = 0;
    if (auto value = response.header("content-length")) length = std::stoull(*value);
    // The answer to a HEAD request may state a length but carries no body, so waiting for one
    // would run into the time limit.
    if (head_only) length = 0;
    while (pending_.size() < length) {
        if (!fill(limit)) return std::nullopt;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
}

// Includes bytes left over from earlier responses. The end of the stream, an error and the limit
// all end the reading, and the result does not tell which it was.
std::string Client::read_to_close(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())))
            break;
    }
    std::string all = std::move(pending_);
    pending_.clear();
    return all;
}

bool Client::closed_by_server(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    // Peeking leaves the byte for a later read. Unread data counts as still open; 0 is an orderly
    // end and a negative result an error such as a reset.
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

// Each extra header must bring its own \r\n, since the blank line that ends the request is added
// directly after them.
std::optional<HttpResponse> get(unsigned short port, std::string_view target,
                                std::string_view extra_headers) {
    Client client(port);
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                          std::string(extra_headers) + "\r\n";
    client.send(request);
    return client.read_response();
}

// Puts a star in place of the date value, which changes from run to run, so that the whole
// response can be compared as one string.
std::string wire(const HttpResponse& response) {
    std::string out = response.status_line + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + (name == "date" ? std::string("*") : value) + "\r\n";
    }
    return out + "\r\n" + response.body;
}

// Builds the text to compare with wire's result. The date line comes last, so the two agree only
// when the server sends date after its other headers: "204 No Content" without fields or body
// gives the status line, date: * and a blank line.
std::string answer(const std::string& status, const Fields& fields, const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    return out + "date: *\r\n\r\n" + body;
}

}  // namespace orvane::test

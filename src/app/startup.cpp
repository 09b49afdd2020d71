/*
 * Answers the help, version and password-hash requests on the spot, and otherwise brings the
 * server up and waits on it. run_program builds the Runtime and hands it to start_up, which loads
 * and installs the configuration, sets up the logs, the listing cache and the password check, and
 * starts the bindings last, since they use all of these. System errors come back as
 * std::error_code and become status 1; unusable arguments and configurations end in fatal_stop.
 * The installed configuration is shared state, reached through config().
 */
#include "app/startup.hpp"

#include <iostream>
#include <string>
#include <system_error>

#include "app/command_line.hpp"
#include "app/password_check.hpp"
#include "app/runtime.hpp"
#include "app/stopping.hpp"
#include "core/access_log.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/password_hash.hpp"
#include "core/version.hpp"
#include "platform/platform.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"

namespace orvane {

namespace {

// Only printed, as "Enabled features: cache default logging"; no step below branches on these
// names.
constexpr std::string_view build_features[] = {"cache", "default", "logging"};

// Writes to standard error without the log, so it can also report a log file that could not be
// opened.
void print_error(const std::error_code& error) {
    std::string line = "Error: " + os_error_debug(error) + "\n";
    platform::write_all(platform::standard_error(), line);
}

// The start-up sequence; returns no error or the system error of the log
// file or of a listener. Fatal stops do not return.
std::error_code start_up(Runtime& runtime, const platform::Arguments& arguments) {
    log::console_line(banner_line());

    if (!arguments.invalid.empty()) {
        const platform::ArgumentError& first = arguments.invalid.front();
        fatal_stop("Command-line argument " + std::to_string(first.position) +
                   " is not valid Unicode text: " + first.lossy_text);
    }
    std::string file_name = "config.json";
    // Index 1 is the first argument after the program name; later ones are not read here.
    if (arguments.texts.size() > 1) {
        file_name = arguments.texts[1];
        log::console_line("Using custom configuration file \"" + file_name + "\"");
    } else {
        log::console_line(
            "Using default configuration file \"config.json\". Pass a filename as argument to use "
            "a different file.");
    }

    install_config(load_config(file_name));
    // start_binding needs settings to outlive the runtime's work, so the installed object is
    // passed on, not a local copy.
    const Config& settings = config();
    if (settings.debug) log::console_line("DEBUG MODE ENABLED");
    std::string features = "Enabled features:";
    for (std::string_view feature : build_features) features.append(" ").append(feature);
    log::console_line(features);

    // Messages up to here go through console_line, because the LOG_ macros depend on this set-up.
    if (std::error_code ec = log::setup_logging(settings.log)) return ec;
    if (settings.access_log) {
        if (std::error_code ec = access_log::open(*settings.access_log)) return ec;
    }
    LOG_INFO("===== Starting server =====");
    install_listing_cache(settings.cache.size, settings.cache.ttl);

    // One password check for every binding: the failures a client has
    // counted hold whichever address it tries.
    std::shared_ptr<const AccessCheck> access_check;
    // Without basic_auth the pointer stays null, and start_binding then answers requests
    // unchecked.
    if (settings.basic_auth) {
        try {
            access_check = make_password_check(*settings.basic_auth, runtime.blocking_pool());
        } catch (const std::system_error& error) {
            fatal_stop("Failed preparing password access: " + os_error_debug(error.code()));
        }
    }
    // The first listener that fails ends the start-up, though the bindings before it are already
    // running; run_program then drops the runtime.
    for (const ServerBinding& binding : settings.server_bindings) {
        if (std::error_code error =
                start_binding(runtime, binding, settings, listing_cache(), access_check))
            return error;
    }
    return {};
}

// --hash-password: one line of standard input, without its line end, made
// into the text a configuration stores for it. Status 0, or 1 with a message
// on standard error when no password came or no hash could be made.
int print_password_hash() {
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    // getline removes only '\n', so a "\r\n" line end leaves '\r'. Dropping it before the test
    // below makes a bare "\r\n" count as no password.
    if (password.ends_with('\r')) password.pop_back();
    if (!got || password.empty()) {
        platform::write_all(platform::standard_error(),
                            "Error: --hash-password reads the password from standard input, "
                            "and none came\n");
        return 1;
    }
    std::error_code error;
    const std::optional<std::string> stored = make_password_hash(password, error);
    if (!stored) {
        print_error(error);
        return 1;
    }
    platform::write_all(platform::standard_output(), *stored + "\n");
    return 0;
}

}  // namespace

int run_program(int argc, char** argv) {
    const platform::Arguments arguments = platform::command_line_arguments(argc, argv);
    switch (command_line_request(arguments.texts)) {
        case CommandLineRequest::Help:
            platform::write_all(platform::standard_output(), help_text());
            return 0;
        case CommandLineRequest::Version:
            platform::write_all(platform::standard_output(), banner_line() + "\n");
            return 0;
        case CommandLineRequest::HashPassword: return print_password_hash();
        case CommandLineRequest::Serve: break;
    }
    platform::ignore_broken_pipe();
    const std::optional<std::uint64_t> descriptor_limit = platform::raise_open_file_limit();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(platform::usable_processor_count());
    } catch (const std::system_error& error) {
        fatal_stop(std::string("Failed building the Runtime: ") + os_error_debug(error.code()));
    }
    // Needs the worker count, so it follows the runtime, and precedes start_up so that the limit
    // is set before a binding can serve files.
    limit_file_cache_descriptors(descriptor_limit, runtime->worker_count());
    if (std::error_code error = start_up(*runtime, arguments)) {
        runtime.reset();  // its workers write the log lines they gathered as they end
        print_error(error);
        return 1;
    }
    // With nothing to serve, wait() would block on idle loops.
    if (config().server_bindings.empty()) return 0;
    // Held in a local so that the handling lasts as long as wait().
    const auto stop_requests = handle_stop_requests(*runtime, config());
    runtime->wait();
    return 0;
}

}  // namespace orvane

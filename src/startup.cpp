/*
 * Takes the program from its command line to the end of serving and turns the outcome into an exit
 * code. Help and version are answered before anything is set up. Otherwise the runtime is built
 * first, since the listeners start on it, and start_up then goes through arguments, configuration,
 * logging, cache and listeners in that order. A system error from these steps comes back as a
 * number, and the runtime is destroyed before the error is printed.
 */
#include "startup.hpp"

#include <string>
#include <system_error>

#include "access_log.hpp"
#include "cache.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "platform.hpp"
#include "server.hpp"
#include "utf8.hpp"
#include "version.hpp"

namespace orvane {

namespace {

// Printed in this order, as "Enabled features: cache default logging".
constexpr std::string_view build_features[] = {"cache", "default", "logging"};

void print_error(int code) {
    // Goes straight to standard error and not through the log, because a failed log set-up is one
    // of the errors reported here.
    std::string line = "Error: " + os_error_debug(code) + "\n";
    platform::write_all(platform::standard_error, line);
}

// The start-up sequence; returns 0 or the system error of the log file or of
// a listener. Fatal stops do not return.
int start_up(Runtime& runtime, int argc, char** argv) {
    log::console_line(banner_line());

    // Starts at 0, so the program's own name is checked too and the number in the message counts
    // from it.
    for (int i = 0; i < argc; ++i) {
        if (!is_valid_utf8(argv[i])) {
            std::string message = "Command-line argument " + std::to_string(i) +
                                  " is not valid Unicode text: ";
            append_utf8_lossy(message, argv[i]);
            fatal_stop(message);
        }
    }
    std::string file_name = "config.json";
    if (argc > 1) {
        file_name = argv[1];
        log::console_line("Using custom configuration file \"" + file_name + "\"");
    } else {
        log::console_line(
            "Using default configuration file \"config.json\". Pass a filename as argument to use "
            "a different file.");
    }

    // Has to come before the first config() call; run_program also reads the installed
    // configuration once start_up has returned.
    install_config(load_config(file_name));
    const Config& settings = config();
    if (settings.debug) log::console_line("DEBUG MODE ENABLED");
    std::string features = "Enabled features:";
    for (std::string_view feature : build_features) features.append(" ").append(feature);
    log::console_line(features);

    if (std::error_code ec = log::setup_logging(settings.log)) return ec.value();
    if (settings.access_log) {
        if (std::error_code ec = access_log::open(*settings.access_log)) return ec.value();
    }
    LOG_INFO("===== Starting server =====");
    install_listing_cache(settings.cache.size, settings.cache.ttl);

    for (const ServerBinding& binding : settings.server_bindings) {
        // The first failure ends the start: if the second of three bindings fails, the third is
        // not tried, and the first goes down with the runtime in run_program.
        if (int error = start_binding(runtime, binding)) return error;
    }
    return 0;
}

}  // namespace

int run_program(int argc, char** argv) {
    switch (command_line_request(argc, argv)) {
        case CommandLineRequest::Help:
            platform::write_all(platform::standard_output, help_text());
            return 0;
        case CommandLineRequest::Version:
            platform::write_all(platform::standard_output, banner_line() + "\n");
            return 0;
        case CommandLineRequest::Serve:
            break;
    }
    platform::ignore_broken_pipe();
    platform::raise_open_file_limit();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(platform::usable_processor_count());
    } catch (const std::system_error& error) {
        fatal_stop(std::string("Failed building the Runtime: ") + os_error_debug(error.code().value()));
    }
    if (int error = start_up(*runtime, argc, argv)) {
        runtime.reset();
        print_error(error);
        return 1;
    }
    // Without bindings no listener was started, so the program ends successfully instead of
    // waiting.
    if (config().server_bindings.empty()) return 0;
    runtime->wait();
    return 0;
}

}  // namespace orvane

#include "app/startup.hpp"

#include <string>
#include <system_error>

#include "app/command_line.hpp"
#include "app/runtime.hpp"
#include "app/stopping.hpp"
#include "core/access_log.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/version.hpp"
#include "platform/platform.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"

namespace orvane {

namespace {

constexpr std::string_view build_features[] = {"cache", "default", "logging"};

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
    if (arguments.texts.size() > 1) {
        file_name = arguments.texts[1];
        log::console_line("Using custom configuration file \"" + file_name + "\"");
    } else {
        log::console_line(
            "Using default configuration file \"config.json\". Pass a filename as argument to use "
            "a different file.");
    }

    install_config(load_config(file_name));
    const Config& settings = config();
    if (settings.debug) log::console_line("DEBUG MODE ENABLED");
    std::string features = "Enabled features:";
    for (std::string_view feature : build_features) features.append(" ").append(feature);
    log::console_line(features);

    if (std::error_code ec = log::setup_logging(settings.log)) return ec;
    if (settings.access_log) {
        if (std::error_code ec = access_log::open(*settings.access_log)) return ec;
    }
    LOG_INFO("===== Starting server =====");
    install_listing_cache(settings.cache.size, settings.cache.ttl);

    for (const ServerBinding& binding : settings.server_bindings) {
        if (std::error_code error = start_binding(runtime, binding, settings, listing_cache()))
            return error;
    }
    return {};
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
    limit_file_cache_descriptors(descriptor_limit, runtime->worker_count());
    if (std::error_code error = start_up(*runtime, arguments)) {
        runtime.reset();  // its workers write the log lines they gathered as they end
        print_error(error);
        return 1;
    }
    if (config().server_bindings.empty()) return 0;
    const auto stop_requests = handle_stop_requests(*runtime, config());
    runtime->wait();
    return 0;
}

}  // namespace orvane

#include "app/runtime.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <future>

#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "http/connection.hpp"
#include "http/stopping.hpp"
#include "platform/platform.hpp"
#include "platform/socket_io.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/request_handler.hpp"
#include "serve/safe_path.hpp"
#include "serve/site_pages.hpp"

namespace orvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Runtime::Runtime(unsigned workers) {
    workers = std::max(workers, 1u);
    for (unsigned i = 0; i < workers; ++i) {
        // Every socket of a worker's loop is made, used and closed on the
        // worker's thread: a connection's socket by serve_connection below, a
        // listener on the listener loop's thread (start_binding, and the
        // graceful stop closes it there), as are the stop requests' signals.
        // Other threads only post to a loop (a hand-off, the password check's
        // outcome, the graceful stop's work), under the scheduler's lock that
        // stays; timers keep the reactor's lock. So the loop needs no lock per
        // socket operation (platform::worker_loop_concurrency_hint).
        contexts_.push_back(
            std::make_unique<asio::io_context>(platform::worker_loop_concurrency_hint()));
        memory_.push_back(std::make_unique<WorkerMemory>(*contexts_.back()));
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([&io = *contexts_[i], &memory = *memory_[i]] {
            memory.bind_to_this_thread();
            // A worker's log lines leave once per turn of its loop: the flush
            // is a posted handler, and the loop runs every queued handler
            // before it waits for events.
            log::ThreadLineBatch lines({[](void* loop) {
                                            asio::post(*static_cast<asio::io_context*>(loop),
                                                       [] { log::flush_thread_lines(); });
                                        },
                                        &io});
            // The open-file cache closes what falls idle from a timer of
            // this loop.
            asio::steady_timer sweep_timer(io);
            set_thread_sweep_scheduler({[](void* timer, OpenFileCache::Clock::time_point at) {
                                            auto& sweep = *static_cast<asio::steady_timer*>(timer);
                                            sweep.expires_at(at);
                                            sweep.async_wait(
                                                [](const boost::system::error_code& ec) {
                                                    if (!ec) sweep_thread_file_cache();
                                                });
                                        },
                                        &sweep_timer});
            io.run();
            set_thread_sweep_scheduler({});
        });
    }
}

Runtime::~Runtime() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    if (blocking_) {
        blocking_->stop();
        blocking_->join();
    }
}

asio::thread_pool& Runtime::blocking_pool() {
    if (!blocking_) {
        blocking_ =
            std::make_unique<asio::thread_pool>(std::max<std::size_t>(contexts_.size() / 2, 1));
    }
    return *blocking_;
}

asio::io_context& Runtime::next_context() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run_on_listener_thread(const std::function<void()>& work) {
    if (listener_context().get_executor().running_in_this_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    asio::post(listener_context(), [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void Runtime::post_to_every_worker(void (*work)()) {
    for (auto& context : contexts_) asio::post(*context, work);
}

void Runtime::wait() {
    for (auto& thread : threads_) thread.join();
}

void Runtime::close_listeners() {
    for (tcp::acceptor* listener : listeners_) {
        boost::system::error_code ignored;
        listener->close(ignored);
    }
    listeners_.clear();
}

namespace {

std::optional<unsigned short> parse_port(std::string_view text) {
    unsigned value = 0;
    if (text.empty() || text.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

namespace {

// Dotted-quad IPv4: exactly four decimal parts of 0 to 255 without leading
// zeros. Parsed here rather than by the system, whose parsers differ (Windows
// takes "127.1", hexadecimal and octal parts).
std::optional<asio::ip::address_v4::bytes_type> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t part = 0;; ++part) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
        if (part == 3) return text.empty() ? std::optional(bytes) : std::nullopt;
        if (!text.starts_with('.')) return std::nullopt;
        text.remove_prefix(1);
    }
}

// RFC 4291 section 2.2 text form: eight groups of one to four hex digits, one
// "::" standing for at least one zero group, an IPv4 dotted quad in place of
// the last two groups.
std::optional<asio::ip::address_v6::bytes_type> parse_ipv6(std::string_view text) {
    std::array<unsigned, 8> groups{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;
    if (text.starts_with("::")) {
        gap = 0;
        text.remove_prefix(2);
    } else if (text.starts_with(':')) {
        return std::nullopt;
    }
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (piece.find('.') != std::string_view::npos) {
            auto quad = parse_ipv4(piece);
            if (!quad || colon != std::string_view::npos || count > 6) return std::nullopt;
            groups[count++] = (*quad)[0] * 256u + (*quad)[1];
            groups[count++] = (*quad)[2] * 256u + (*quad)[3];
            break;
        }
        if (piece.empty() || piece.size() > 4 || count == 8) return std::nullopt;
        unsigned value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        groups[count++] = value;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        if (text.starts_with(':')) {
            if (gap) return std::nullopt;
            gap = count;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;  // a single trailing colon
        }
    }
    if (gap ? count > 7 : count != 8) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes{};
    const std::size_t zeros = 8 - count;
    for (std::size_t i = 0, at = 0; i < count; ++i, ++at) {
        if (gap && i == *gap) at += zeros;
        bytes[2 * at] = static_cast<unsigned char>(groups[i] >> 8);
        bytes[2 * at + 1] = static_cast<unsigned char>(groups[i] & 0xff);
    }
    return bytes;
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        unsigned long scope = 0;
        if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            std::string_view zone = host.substr(percent + 1);
            host = host.substr(0, percent);
            auto [end, zone_error] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            if (zone.empty() || zone_error != std::errc() || end != zone.data() + zone.size() ||
                scope > UINT32_MAX) {
                return std::nullopt;
            }
        }
        auto bytes = parse_ipv6(host);
        if (!bytes || !port) return std::nullopt;
        return tcp::endpoint(
            asio::ip::address_v6(*bytes, static_cast<asio::ip::scope_id_type>(scope)), *port);
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    auto bytes = parse_ipv4(text.substr(0, colon));
    if (!bytes || !port) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v4(*bytes), *port);
}

std::string socket_address_text(const tcp::endpoint& address) {
    std::string text;
    if (address.address().is_v6()) {
        text = '[';
        text += address.address().to_string();
        text += ']';
    } else {
        text = address.address().to_string();
    }
    text += ':';
    text += std::to_string(address.port());
    return text;
}

namespace {

// The pause before the next accept after one that failed for want of
// descriptors, buffers or memory: 100 ms, doubling up to 1 s.
std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous < milliseconds(100)) return milliseconds(100);
    return std::min(previous * 2, milliseconds(1000));
}

// What every connection of one binding is served with.
struct BindingService {
    std::string address;  // the listener's, for accept warnings
    std::shared_ptr<const RequestHandler> handler;
    std::shared_ptr<const AccessCheck> access_check;
    Timeouts timeouts;
};

// On the worker's thread: the connection's socket is made on the worker's
// loop, and its task starts there.
void serve_connection(asio::io_context& worker, platform::AcceptedConnection connection,
                      const BindingService& service) {
    platform::Socket socket(worker);
    const tcp::endpoint peer = connection.peer();
    if (const std::error_code error = std::move(connection).adopt_into(socket)) {
        LOG_WARN("Accept error on ", service.address, ": ", os_error_debug(error));
        return;
    }
    start_connection(std::move(socket), peer, service.handler, service.timeouts,
                     service.access_check);
}

// Every failed accept is a warning and the loop goes on. When the failure
// means exhausted resources, the pending connection stays queued and an
// attempt made at once fails the same way, so the loop waits first (as long
// as the failures last; no pause again after a success).
platform::Task<void> accept_loop(tcp::acceptor listener,
                                 std::shared_ptr<const BindingService> service, Runtime& runtime) {
    asio::steady_timer pause_timer(listener.get_executor());
    std::chrono::milliseconds pause{0};
    platform::ConnectionSource source(listener);
    runtime.add_listener(listener);
    for (;;) {
        asio::io_context& worker = runtime.next_context();
        platform::AcceptedConnection connection;
        if (const std::error_code ec = co_await source.accept(worker, connection)) {
            if (stop_begun()) co_return;  // the stop closed the listener
            LOG_WARN("Accept error on ", service->address, ": ", os_error_debug(ec));
            if (platform::means_exhausted_resources(ec)) {
                // The files the workers keep open give their descriptors
                // back first: a connection needs one more than a cache does.
                runtime.post_to_every_worker(&clear_thread_file_cache);
                pause = next_accept_pause(pause);
                pause_timer.expires_after(pause);
                co_await pause_timer.async_wait(asio::as_tuple(asio::deferred));
            }
            continue;
        }
        pause = std::chrono::milliseconds(0);
        // At once when the worker is this loop's own, as a post otherwise.
        asio::dispatch(worker, [&worker, service, connection = std::move(connection)]() mutable {
            serve_connection(worker, std::move(connection), *service);
        });
    }
}

}  // namespace

std::error_code start_binding(Runtime& runtime, const ServerBinding& binding,
                              const Config& settings, ListingCache& listings,
                              std::shared_ptr<const AccessCheck> access_check) {
    auto address = parse_socket_address(binding.bind_address);
    if (!address) {
        std::string message = "Invalid bind address ";
        append_debug_quoted(message, binding.bind_address);
        message +=
            ": not a valid socket address (expected IPv4:port such as 127.0.0.1:8080 "
            "or [IPv6]:port such as [::1]:8080)";
        fatal_stop(message);
    }

    // Opened by hand, so that the platform's listener options come between
    // open and bind: a port another socket holds still fails. On the
    // listener loop's thread, which the listener is registered with.
    tcp::acceptor listener(runtime.listener_context());
    std::error_code error;
    runtime.run_on_listener_thread([&] {
        boost::system::error_code ec;
        listener.open(address->protocol(), ec);
        if (ec) {
            error = ec;
            return;
        }
        error = platform::prepare_listener(listener);
        if (!error) listener.bind(*address, ec);
        if (!error && !ec) listener.listen(1024, ec);
        if (!error) error = ec;
        if (error) listener.close(ec);
    });
    if (error) return error;

    std::string address_text = socket_address_text(*address);
    LOG_INFO("Listening on http://", address_text);
    LOG_INFO("Serving files from: ", log::escaped(binding.base_path));

    auto safe_path = SafePath::create(binding.base_path);
    if (!safe_path) {
        fatal_stop("Base path \"" + binding.base_path + "\" must exist and be canonicalizable");
    }
    warn_about_unservable_pages(settings, *safe_path);
    // The binding's connections ask the handler, which answers from its base
    // folder, and keeps files in the open-file cache of the worker thread that
    // the connection runs on.
    auto handler = std::make_shared<const RequestHandler>(
        [safe_path = std::shared_ptr<const SafePath>(std::move(safe_path)), &settings, &listings](
            const RequestHead& request, std::string_view peer_ip) {
            const HandlerContext context{settings, *safe_path, listings, thread_file_cache(), {}};
            return handle_request(request, peer_ip, context);
        });
    auto service = std::make_shared<const BindingService>(
        BindingService{std::move(address_text), std::move(handler), std::move(access_check),
                       timeouts_from(config().timeouts)});
    asio::co_spawn(runtime.listener_context(),
                   accept_loop(std::move(listener), std::move(service), runtime), asio::detached);
    return {};
}

}  // namespace orvane

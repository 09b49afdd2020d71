// The runtime (one event loop per worker thread) and the bindings: each
// binding's listener is opened by hand, its two lines logged, its SafePath
// built, and its accept loop spawned. Accept failures are warnings and the
// loop goes on, after a pause (100 ms doubling to 1 s) when descriptors,
// buffers or memory ran out, and then every worker's open-file cache first
// gives back the descriptors it holds; accepted connections are handed out
// round-robin to the worker threads' loops, each of which makes the socket of
// a connection it is handed on its own thread. Each worker gives memory back to
// the system after a burst of its connections has closed (memory_release.hpp)
// and runs its open-file cache's sweeps from a timer of its loop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "http/connection.hpp"
#include "http/memory_release.hpp"

namespace orvane {

class ListingCache;

class Runtime {
public:
    // One event loop and one thread per worker; throws std::system_error
    // when a thread cannot be started. A worker's log lines leave in one
    // write per turn of its loop.
    explicit Runtime(unsigned workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& listener_context() { return *contexts_.front(); }
    boost::asio::io_context& next_context();
    // Runs work on the listener loop's thread and waits until it has run
    // (an exception it throws is thrown here): what is registered with that
    // loop (a listener, the stop requests) is made on its thread, as
    // everything done with it later is.
    void run_on_listener_thread(const std::function<void()>& work);
    // Runs work on every worker thread, from its event loop.
    void post_to_every_worker(void (*work)());
    unsigned worker_count() const { return static_cast<unsigned>(contexts_.size()); }
    // Threads for work that would hold an event loop too long (a password
    // hash), made on first use: half as many as the workers, at least one,
    // so that such work never takes every processor from the loops.
    boost::asio::thread_pool& blocking_pool();
    // Blocks until every worker thread ends (never, while a loop has work).
    void wait();
    // On the listener loop's thread: every accept loop's listener is
    // closed, so that new connections are refused, and the loops end.
    void close_listeners();

    // On the listener loop's thread: an accept loop's listener, known until
    // close_listeners().
    void add_listener(boost::asio::ip::tcp::acceptor& listener) { listeners_.push_back(&listener); }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    // One per loop, gone before the loops (their timers are the loops').
    std::vector<std::unique_ptr<WorkerMemory>> memory_;
    std::vector<std::thread> threads_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<unsigned> next_{0};
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::vector<boost::asio::ip::tcp::acceptor*> listeners_;
};

// Parses "IPv4:port" or "[IPv6]:port" / "[IPv6%zone]:port"; no host names.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// The standard text of an address: 127.0.0.1:8080, [::1]:8080.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

// Starts one binding, whose requests are answered with settings and the
// listing pages of listings (both must outlive the runtime's work), each
// after access_check when one is given. Returns
// no error, or the system error of a listener that cannot be opened, bound or
// set listening. A malformed address and a missing base folder are fatal stops;
// a configured fallback or 404 page that names no file in the base folder is
// a warning.
std::error_code start_binding(Runtime& runtime, const ServerBinding& binding,
                              const Config& settings, ListingCache& listings,
                              std::shared_ptr<const AccessCheck> access_check = nullptr);

}  // namespace orvane

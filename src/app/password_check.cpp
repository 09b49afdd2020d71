/*
 * Each check is a coroutine: begin either settles the request or asks for a verification,
 * verify_on has the pool do that, and finish turns the outcome into the result. An empty result
 * admits the request, and a Response refuses it. Checks made through one AccessCheck share one
 * PasswordAccess, whose verify may run on a pool thread while event loops call begin and finish.
 */
#include "app/password_check.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "serve/password_access.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;
using platform::Task;

// Runs the slow step of attempt on pool and resumes the awaiting coroutine
// on its own event loop with the outcome.
auto verify_on(asio::thread_pool& pool, const PasswordAccess& access,
               const PasswordAccess::Attempt& attempt) {
    // References are enough here: attempt lives in the frame of check_password, which stays
    // suspended until the handler is called.
    return asio::async_initiate<const asio::use_awaitable_t<asio::io_context::executor_type>&,
                                void(bool)>(
        [&pool, &access, &attempt](auto handler) {
            asio::post(pool, [&access, &attempt, handler = std::move(handler)]() mutable {
                const bool verified = access.verify(attempt);
                // Taken before the handler moves into the next closure. Calling the handler right
                // here would resume the connection on the pool's thread.
                const auto loop = asio::get_associated_executor(handler);
                asio::post(loop, [handler = std::move(handler), verified]() mutable {
                    std::move(handler)(verified);
                });
            });
        },
        asio::use_awaitable_t<asio::io_context::executor_type>());
}

// peer_ip is read again after the wait, so its text must live until the task ends.
Task<std::optional<Response>> check_password(PasswordAccess& access, asio::thread_pool& pool,
                                             const RequestHead& request, std::string_view peer_ip) {
    using Clock = PasswordAccess::Clock;
    PasswordAccess::Attempt attempt = access.begin(request, peer_ip, Clock::now());
    switch (attempt.step) {
        case PasswordAccess::Attempt::Step::Admit: co_return std::nullopt;
        case PasswordAccess::Attempt::Step::Refuse: co_return std::move(attempt.refusal);
        case PasswordAccess::Attempt::Step::Verify: break;
    }
    const bool verified = co_await verify_on(pool, access, attempt);
    // The clock is read anew because queueing and hashing took time.
    co_return access.finish(attempt, verified, peer_ip, Clock::now());
}

}  // namespace

std::shared_ptr<const AccessCheck> make_password_check(const BasicAuthConfig& settings,
                                                       asio::thread_pool& pool) {
    auto access = std::make_shared<PasswordAccess>(settings);
    return std::make_shared<const AccessCheck>(
        [access, &pool](const RequestHead& request, std::string_view peer_ip) {
            return check_password(*access, pool, request, peer_ip);
        });
}

}  // namespace orvane

// The access check of password access (password_access.hpp) for the
// connections: the cheap steps run on the connection's event loop, the slow
// hash on a small pool of blocking threads, so that a client guessing
// passwords holds no event loop and slows no other client's transfer.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "core/config.hpp"
#include "http/connection.hpp"

namespace orvane {

// The check for settings, verifying on pool (which must outlive every
// connection). Throws std::system_error when the system gives no random bytes.
std::shared_ptr<const AccessCheck> make_password_check(const BasicAuthConfig& settings,
                                                       boost::asio::thread_pool& pool);

}  // namespace orvane

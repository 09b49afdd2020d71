/*
 * Checks how system error numbers become error codes, names, texts and yes-or-no answers. The
 * first test takes a Boost socket error, once from a constant and once from a bind that really
 * fails, through the conversion to std::error_code and on to the platform functions. The other two
 * build codes straight from errno values and compare exact texts and classifications, so they are
 * compiled only outside Windows.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <system_error>

#include "core/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/socket_io.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;

// The socket layer's errors reach the platform's predicates and the error
// texts as std::error_code: the conversion must keep the number and the
// system category.
TEST(PlatformErrors, SocketErrorsKeepNumberAndCategoryAsStdErrorCode) {
    const boost::system::error_code reset = asio::error::connection_reset;
    // The implicit conversion under test; code that takes a std::error_code relies on it silently.
    const std::error_code converted = reset;
    EXPECT_EQ(converted.value(), reset.value());
    // Standard error categories are told apart by address, so a wrapper with the same name and
    // number would still compare unequal to a code of the system category.
    EXPECT_EQ(&converted.category(), &std::system_category());
    EXPECT_TRUE(platform::means_reset(converted));
    EXPECT_TRUE(platform::means_client_gone(converted));

    // An error as a real socket operation reports it.
    asio::io_context context;
    // Port 0 lets the system pick a free port, and this constructor also binds and listens. The
    // address is therefore surely taken when the second acceptor asks for the same endpoint.
    asio::ip::tcp::acceptor first(context, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::acceptor second(context);
    boost::system::error_code bind_error;
    // Opened separately with its own check, so that the error tested below can come only from
    // bind.
    second.open(asio::ip::tcp::v4(), bind_error);
    ASSERT_FALSE(bind_error) << bind_error.message();
    second.bind(first.local_endpoint(), bind_error);
    ASSERT_TRUE(bind_error);
    const std::error_code in_use = bind_error;
    EXPECT_EQ(in_use.value(), bind_error.value());
    EXPECT_EQ(&in_use.category(), &std::system_category());
    EXPECT_EQ(platform::error_kind(in_use), "AddrInUse");
}

#if !defined(_WIN32)
// The debug form carries number, kind and message, while the display form puts the message first
// and the number after it. The expected strings hold Linux's numbers and wording, such as 11 for a
// resource that is temporarily unavailable.
TEST(PlatformErrors, TextFormsPosix) {
    const std::error_code not_found(ENOENT, std::system_category());
    EXPECT_EQ(os_error_debug(not_found),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    EXPECT_EQ(os_error_display(not_found), "No such file or directory (os error 2)");
    // A code of the generic category names the same errno value.
    EXPECT_EQ(os_error_debug(std::make_error_code(std::errc::resource_unavailable_try_again)),
              R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })");
}

TEST(PlatformErrors, KindsAndPredicatesPosix) {
    struct Case {
        int code;
        std::string_view kind;
        // The answers are independent of the kind name: EMFILE and EXDEV are both "Uncategorized",
        // yet only EMFILE counts as exhausted. Likewise a reset also means the client is gone, but
        // EPIPE means gone without being a reset.
        bool client_gone, reset, names_nothing, exhausted;
    };
    const Case cases[] = {
        {ENOENT, "NotFound", false, false, true, false},
        {ENOTDIR, "NotADirectory", false, false, true, false},
        {EACCES, "PermissionDenied", false, false, false, false},
        {EPERM, "PermissionDenied", false, false, false, false},
        {ELOOP, "FilesystemLoop", false, false, false, false},
        {EADDRINUSE, "AddrInUse", false, false, false, false},
        {EADDRNOTAVAIL, "AddrNotAvailable", false, false, false, false},
        {ECONNRESET, "ConnectionReset", true, true, false, false},
        {EPIPE, "BrokenPipe", true, false, false, false},
        {ENOTCONN, "NotConnected", true, false, false, false},
        {ECONNABORTED, "ConnectionAborted", true, false, false, false},
        {ETIMEDOUT, "TimedOut", true, false, false, false},
        {EHOSTUNREACH, "HostUnreachable", true, false, false, false},
        {ENETUNREACH, "NetworkUnreachable", true, false, false, false},
        {EMFILE, "Uncategorized", false, false, false, true},
        {ENFILE, "Uncategorized", false, false, false, true},
        {ENOBUFS, "Uncategorized", false, false, false, true},
        {ENOMEM, "OutOfMemory", false, false, false, true},
        {EINVAL, "InvalidInput", false, false, false, false},
        {EXDEV, "Uncategorized", false, false, false, false},
    };
    // Every code goes through all the predicates, so the false columns matter as much as the true
    // ones: a predicate that grows too broad fails here.
    for (const Case& c : cases) {
        const std::error_code error(c.code, std::system_category());
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::error_kind(error), c.kind);
        EXPECT_EQ(platform::means_client_gone(error), c.client_gone);
        EXPECT_EQ(platform::means_reset(error), c.reset);
        EXPECT_EQ(platform::names_nothing(error), c.names_nothing);
        EXPECT_EQ(platform::means_exhausted_resources(error), c.exhausted);
        // Callers can place the message inside a single line, which a trailing newline would
        // break.
        EXPECT_FALSE(platform::error_message(error).ends_with('\n'));
    }
}
#endif

}  // namespace
}  // namespace orvane

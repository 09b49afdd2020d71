#include "serve/password_access.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "serve/failed_attempts.hpp"
#include "text/base64.hpp"

namespace orvane {
namespace {

using Clock = PasswordAccess::Clock;
using Step = PasswordAccess::Attempt::Step;

// A stored text at the lowest accepted cost, so the tests stay quick.
std::string cheap_hash(std::string_view password) {
    PasswordHash made;
    made.iterations = min_password_iterations;
    made.salt.assign(16, 7);
    made.hash.resize(password_hash_bytes);
    EXPECT_FALSE(platform::pbkdf2_sha256(password, made.salt, made.iterations, made.hash));
    return password_hash_text(made);
}

BasicAuthConfig settings() {
    BasicAuthConfig auth;
    auth.realm = "Team files";
    auth.users = {{"alice", cheap_hash("pa:ss")}, {"jos\xc3\xa9", cheap_hash("w\xc3\xb6rt")}};
    return auth;
}

std::string basic(std::string_view user_and_password) {
    std::string value = "Basic ";
    append_base64(value, std::span(reinterpret_cast<const std::uint8_t*>(user_and_password.data()),
                                   user_and_password.size()));
    return value;
}

// A request head whose Authorization value lives as long as it does.
struct Request {
    explicit Request(std::optional<std::string> value) : authorization(std::move(value)) {
        head.method = "GET";
        head.target = "/a.txt";
        if (authorization) head.authorization = *authorization;
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::optional<std::string> authorization;
    RequestHead head;
};

std::string challenge_of(const Response& response) {
    for (const LastingField& field : response.lasting_fields) {
        if (field.name == "WWW-Authenticate") return std::string(field.value);
    }
    return {};
}

// Every kind of Authorization value: what begin decides, and what the whole
// check answers. Only credentials that are Basic and well formed cost a
// slow check.
TEST(PasswordAccess, AnswersEachKindOfCredentials) {
    struct Case {
        std::string name;
        std::optional<std::string> authorization;
        Step step;             // of begin
        std::uint16_t status;  // of the whole check, 0 for admitted
    };
    const Case cases[] = {
        {"no field", std::nullopt, Step::Refuse, 401},
        {"another scheme", "Bearer abc", Step::Refuse, 401},
        {"the scheme alone", "Basic", Step::Refuse, 401},
        {"not base64", "Basic !!!!", Step::Refuse, 401},
        {"no colon", basic("alice"), Step::Refuse, 401},
        {"unknown user", basic("mallory:pa:ss"), Step::Verify, 401},
        {"wrong password", basic("alice:pa"), Step::Verify, 401},
        {"a user's name in another case", basic("Alice:pa:ss"), Step::Verify, 401},
        {"right password with a colon", basic("alice:pa:ss"), Step::Verify, 0},
        {"scheme in lower case, extra spaces", "basic   " + basic("alice:pa:ss").substr(6),
         Step::Verify, 0},
        {"a name that is not ASCII", basic("jos\xc3\xa9:w\xc3\xb6rt"), Step::Verify, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordAccess access(settings());
        const Request request(c.authorization);
        const RequestHead& head = request.head;
        EXPECT_EQ(access.begin(head, "10.0.0.1", Clock::time_point()).step, c.step);
        const std::optional<Response> refusal = access.check(head, "10.0.0.1", Clock::time_point());
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
        if (refusal) {
            EXPECT_EQ(challenge_of(*refusal), R"(Basic realm="Team files", charset="UTF-8")");
            EXPECT_EQ(refusal->memory_body(), "Unauthorized");
        }
    }
}

// A verified value is admitted without a slow check until it has been
// remembered for five minutes; a refused one is never remembered.
TEST(PasswordAccess, RemembersVerifiedValuesForFiveMinutes) {
    PasswordAccess access(settings());
    const Clock::time_point start;
    const Request right_request(basic("alice:pa:ss"));
    const Request wrong_request(basic("alice:nope"));
    const RequestHead& right = right_request.head;
    const RequestHead& wrong = wrong_request.head;
    EXPECT_FALSE(access.check(right, "10.0.0.1", start));
    EXPECT_TRUE(access.check(wrong, "10.0.0.1", start));
    EXPECT_EQ(access.begin(right, "10.0.0.1", start + std::chrono::minutes(4)).step, Step::Admit);
    EXPECT_EQ(access.begin(wrong, "10.0.0.1", start + std::chrono::seconds(1)).step, Step::Verify);
    EXPECT_EQ(access.begin(right, "10.0.0.1", start + std::chrono::minutes(5)).step, Step::Verify);
}

// The remembered values are bounded: the oldest goes first.
TEST(PasswordAccess, ForgetsTheOldestValueBeyondItsBound) {
    PasswordAccess access(settings());
    const Clock::time_point now;
    // Each verified attempt differs only in the spaces after the scheme, a
    // value of its own to remember.
    auto value = [](std::size_t spaces) {
        return "Basic" + std::string(spaces, ' ') + basic("alice:pa:ss").substr(6);
    };
    for (std::size_t i = 1; i <= PasswordAccess::max_remembered + 1; ++i) {
        const Request request(value(i));
        PasswordAccess::Attempt attempt = access.begin(request.head, "10.0.0.1", now);
        ASSERT_EQ(attempt.step, Step::Verify);
        access.finish(attempt, true, "10.0.0.1", now);
    }
    const Request first(value(1)), second(value(2)),
        last(value(PasswordAccess::max_remembered + 1));
    EXPECT_EQ(access.begin(first.head, "10.0.0.1", now).step, Step::Verify);
    EXPECT_EQ(access.begin(second.head, "10.0.0.1", now).step, Step::Admit);
    EXPECT_EQ(access.begin(last.head, "10.0.0.1", now).step, Step::Admit);
}

// Ten failures within a minute refuse the client, right password or not,
// with the seconds left until the minute from its first failure ends; other
// clients are not affected, and after the minute the client may try again.
TEST(PasswordAccess, SlowsAClientAfterTenFailuresInAMinute) {
    PasswordAccess access(settings());
    const Clock::time_point start;
    const Request right_request(basic("alice:pa:ss"));
    const Request guess(basic("alice:guess"));
    const RequestHead& right = right_request.head;
    for (int i = 0; i < 10; ++i) {
        const auto at = start + std::chrono::seconds(2 * i);
        EXPECT_EQ(access.check(guess.head, "10.0.0.9", at)->status, 401);
    }
    const std::optional<Response> refused =
        access.check(right, "10.0.0.9", start + std::chrono::milliseconds(20500));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    ASSERT_EQ(refused->header_count, 1);
    EXPECT_EQ(refused->headers[0].name, "Retry-After");
    EXPECT_EQ(refused->headers[0].value.view(), "40");  // 39.5 s left, rounded up
    EXPECT_FALSE(access.check(right, "10.0.0.1", start + std::chrono::seconds(21)));
    EXPECT_EQ(
        access.check(right, "10.0.0.9", start + std::chrono::seconds(59))->headers[0].value.view(),
        "1");
    EXPECT_FALSE(access.check(right, "10.0.0.9", start + std::chrono::seconds(60)));
}

// Requests without credentials (a browser's first) and other schemes are
// not failures: a client that sends them is never slowed.
TEST(PasswordAccess, RequestsWithoutBasicCredentialsAreNotFailures) {
    PasswordAccess access(settings());
    const Clock::time_point now;
    const Request none(std::nullopt), bearer("Bearer x"), right(basic("alice:pa:ss"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(access.check(none.head, "10.0.0.9", now)->status, 401);
        EXPECT_EQ(access.check(bearer.head, "10.0.0.9", now)->status, 401);
    }
    EXPECT_FALSE(access.check(right.head, "10.0.0.9", now));
}

// A client is counted within a window from its first failure, and the
// table of clients is bounded.
TEST(FailedAttempts, CountsWithinAWindowAndKeepsABoundedNumberOfClients) {
    FailedAttempts attempts;
    const Clock::time_point start;
    for (unsigned i = 1; i < FailedAttempts::max_failures; ++i)
        EXPECT_FALSE(attempts.record_failure("a", start));
    // A new window once the first ends: its failures start again from one.
    EXPECT_FALSE(attempts.record_failure("a", start + FailedAttempts::window));
    EXPECT_FALSE(attempts.refused_for("a", start + FailedAttempts::window));
    for (unsigned i = 1; i < FailedAttempts::max_failures; ++i) attempts.record_failure("b", start);
    EXPECT_TRUE(attempts.record_failure("b", start));
    EXPECT_EQ(attempts.refused_for("b", start), 60u);
    // Filling the table with clients still in their windows drops the
    // oldest window, which is b's.
    for (std::size_t i = 0; i < FailedAttempts::max_clients; ++i)
        attempts.record_failure(std::to_string(i) + ".c", start + std::chrono::seconds(1));
    EXPECT_FALSE(attempts.refused_for("b", start + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace orvane

/*
 * Tests the cloud pairing exchange: the URL and body builders, error display, the default device
 * name, strict parsing of the exchange answer, and the full request against a scripted FakeCloud.
 * Each exchange test builds an AppState with ORVANTEL_API_URL pointing at the fake cloud, then
 * checks what was sent and which CloudError kind every bad answer becomes. The last test runs the
 * awaitable form on one io_context beside a timer to show the wait does not block the thread.
 */
#include "cloud/pairing.hpp"

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "support/client.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped_env.hpp"

namespace orvantel_helper::cloud {
namespace {

using testing::CloudReply;
using testing::ScopedEnv;
using testing::FakeCloud;
using namespace std::chrono_literals;

// The override lasts only for this call, so the test relies on the state taking the URL while
// with_runtime builds it; afterwards the variable has its earlier value again.
state::AppState state_for(std::string const& api_url) {
    ScopedEnv env("ORVANTEL_API_URL", api_url);
    return state::AppState::with_runtime(std::make_shared<native::StubRuntime>());
}

TEST(ExchangeUrl, RemovesEveryTrailingSlashOfTheBase) {
    struct Case {
        std::string_view base, url;
    };
    constexpr Case cases[] = {
        {"https://api.example", "https://api.example/api/v1/auth/pairings/exchange"},
        {"https://api.example/", "https://api.example/api/v1/auth/pairings/exchange"},
        {"https://api.example//", "https://api.example/api/v1/auth/pairings/exchange"},
        {"https://api.example/base/", "https://api.example/base/api/v1/auth/pairings/exchange"},
        {" https://x ", " https://x /api/v1/auth/pairings/exchange"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(exchange_url(c.base), c.url);
    }
}

TEST(ExchangeBody, IsCompactWithKeysInOrder) {
    // Keys come out sorted, device_name before otc, with no spaces, and the quotes inside the name
    // are escaped.
    EXPECT_EQ(exchange_body("", "Mac \"1\""), R"({"device_name":"Mac \"1\"","otc":""})");
}

TEST(CloudErrorDisplay, NamesTheKind) {
    EXPECT_EQ(CloudError::network("timed out").display(), "network error: timed out");
    EXPECT_EQ(CloudError::http_status(409, "conflict").display(), "cloud returned 409: conflict");
    EXPECT_EQ(CloudError::invalid_response("missing field `token`").display(),
              "invalid response: missing field `token`");
}

// The display goes into a log line: a long answer is quoted by its first 1,024 bytes, while the
// error itself keeps the whole text.
TEST(CloudErrorDisplay, QuotesTheStartOfALongAnswer) {
    // The two-byte sequence at offsets 1023 and 1024 would be split by a 1,024-byte cut, so the
    // quote ends after the 1,023 a's and the three-byte marker follows, while the message keeps
    // all 6,025 bytes.
    std::string const body = std::string(1023, 'a') + "\xC3\xA9" + std::string(5000, 'b');
    auto error = CloudError::http_status(400, body);
    EXPECT_EQ(error.message, body);
    EXPECT_EQ(error.display(), "cloud returned 400: " + std::string(1023, 'a') + "\xE2\x80\xA6");
    // Plain ASCII is cut at exactly 1,024 bytes: 1,025 x's display as 1,024 and the marker.
    EXPECT_EQ(CloudError::invalid_response(std::string(1025, 'x')).display(),
              "invalid response: " + std::string(1024, 'x') + "\xE2\x80\xA6");
}

// An unset or empty variable and a value with a byte that is not valid UTF-8 all fall back to the
// fixed name; a usable value is taken untrimmed, spaces included.
TEST(DefaultDeviceName, HostnameWhenSetAndNotEmpty) {
    {
        ScopedEnv env("HOSTNAME", std::nullopt);
        EXPECT_EQ(default_device_name(), "Orvantel on Mac");
    }
    {
        ScopedEnv env("HOSTNAME", "");
        EXPECT_EQ(default_device_name(), "Orvantel on Mac");
    }
    {
        ScopedEnv env("HOSTNAME", " my-mac ");
        EXPECT_EQ(default_device_name(), " my-mac ");
    }
    {
        ScopedEnv env("HOSTNAME", "bad\xff");
        EXPECT_EQ(default_device_name(), "Orvantel on Mac");
    }
}

TEST(ParseExchangeResult, AcceptsTheDocumentedShapes) {
    auto only_token = parse_exchange_result(R"( {"token":"t1"} )");
    ASSERT_TRUE(only_token) << only_token.error();
    // Absent optional keys become nullopt and already_paired defaults to false; whitespace around
    // the object is accepted.
    EXPECT_EQ(*only_token, (ExchangeResult{"t1", std::nullopt, std::nullopt, false}));

    // Unknown keys such as "extra" are ignored whatever their type.
    auto full = parse_exchange_result(
        R"({"token":"t2","email":"a@b.c","pairing_id":"p","already_paired":true,"extra":[1]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (ExchangeResult{"t2", "a@b.c", "p", true}));

    // null for an optional field reads the same as the field being absent.
    auto nulls = parse_exchange_result(
        R"({"token":"t3","email":null,"pairing_id":null,"already_paired":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, (ExchangeResult{"t3", std::nullopt, std::nullopt, false}));

    // Unknown keys may repeat; only known ones are refused twice.
    EXPECT_TRUE(parse_exchange_result(R"({"token":"t","x":1,"x":2})"));
}

TEST(ParseExchangeResult, RefusesEverythingElse) {
    struct Case {
        std::string_view body, reason;
    };
    // Each body must fail with a non-empty reason: anything but exactly one JSON object, a
    // repeated known key, a token that is missing, not a string, or blank once whitespace
    // including the no-break space is trimmed, and optional fields of the wrong type.
    Case const cases[] = {
        {"", "empty"},
        {"<html>oops</html>", "html"},
        {R"({"token":"t"} x)", "trailing text"},
        {R"({"token":"t"}{"token":"u"})", "two objects"},
        {R"({"token":"t","token":"u"})", "token twice"},
        {R"({"token":"t","email":"a","email":"b"})", "email twice"},
        {R"({"email":"a"})", "no token"},
        {R"({"token":null})", "null token"},
        {R"({"token":5})", "numeric token"},
        {R"({"token":""})", "empty token"},
        {R"({"token":"  \t"})", "blank token"},
        {"{\"token\":\"\u00a0\"}", "no-break space token"},
        {R"({"token":"t","email":7})", "numeric email"},
        {R"({"token":"t","pairing_id":{}})", "object pairing id"},
        {R"({"token":"t","already_paired":"yes"})", "text already_paired"},
        {R"(["token"])", "array"},
        {R"("token")", "string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        auto result = parse_exchange_result(c.body);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
    // 200 nested arrays under an unknown key are refused, so a depth limit applies even to a value
    // that would otherwise be ignored.
    std::string deep = R"({"token":"t","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(parse_exchange_result(deep));
}

// Each test gets its own fake cloud and a state aimed at it; cloud is declared first, so its base
// URL exists when state is initialised.
class ExchangeTest : public ::testing::Test {
protected:
    FakeCloud cloud;
    state::AppState state = state_for(cloud.base_url());
};

TEST_F(ExchangeTest, PostsTheCompactBodyToTheExchangePath) {
    cloud.script({200, R"({"token":"tok","email":"me@example.com"})"});
    auto result = exchange_pairing_blocking(state, "otc-1", "My Mac");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->token, "tok");
    EXPECT_EQ(result->email, "me@example.com");

    // The request must carry a JSON content type and the compact body with keys in order, and send
    // neither an authorization nor a cookie header.
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/auth/pairings/exchange");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"device_name":"My Mac","otc":"otc-1"})");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
}

TEST_F(ExchangeTest, BaseWithTrailingSlashesReachesOnePath) {
    // Two extra slashes on the base must still reach the single exchange path, without a doubled
    // slash.
    auto slashed = state_for(cloud.base_url() + "//");
    cloud.script({200, R"({"token":"tok"})"});
    ASSERT_TRUE(exchange_pairing_blocking(slashed, "c", "d"));
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, "/api/v1/auth/pairings/exchange");
}

TEST_F(ExchangeTest, EveryBadAnswerIsACloudError) {
    struct Case {
        std::string_view name;
        CloudReply reply;
        CloudError::Kind kind;
        std::string display_prefix;
    };
    // Any non-2xx status, a redirect included, is a Status error quoting the body; a 2xx without a
    // usable token, even a 204, is InvalidResponse; a body one byte over
    // max_exchange_response_bytes or a dropped connection is a Network error.
    std::vector<Case> cases = {
        {"409 text", {409, "already used", "text/plain"}, CloudError::Kind::Status,
         "cloud returned 409: already used"},
        {"500 html", {500, "<html>down</html>", "text/html"}, CloudError::Kind::Status,
         "cloud returned 500: <html>down</html>"},
        {"302 redirect", {302, ""}, CloudError::Kind::Status, "cloud returned 302: "},
        {"204 empty", {204, ""}, CloudError::Kind::InvalidResponse, "invalid response: "},
        {"200 empty", {200, ""}, CloudError::Kind::InvalidResponse, "invalid response: "},
        {"200 html", {200, "<html></html>", "text/html"}, CloudError::Kind::InvalidResponse,
         "invalid response: "},
        {"200 without token", {200, R"({"email":"a@b"})"}, CloudError::Kind::InvalidResponse,
         "invalid response: missing field `token`"},
        {"200 numeric token", {200, R"({"token":1})"}, CloudError::Kind::InvalidResponse,
         "invalid response: token: invalid type"},
        {"200 blank token", {200, R"({"token":"   "})"}, CloudError::Kind::InvalidResponse,
         "invalid response: token is empty"},
        {"200 huge", {200, std::string(max_exchange_response_bytes + 1, 'x')},
         CloudError::Kind::Network, "network error: "},
        {"dropped", {200, "", "", 0ms, true}, CloudError::Kind::Network, "network error: "},
    };
    // The same state is reused across cases; only the scripted reply changes from one case to the
    // next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.script(c.reply);
        auto result = exchange_pairing_blocking(state, "c", "d");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_TRUE(result.error().display().starts_with(c.display_prefix))
            << result.error().display();
    }
}

TEST_F(ExchangeTest, InvalidBodyBytesAreReplacedInTheStatusError) {
    cloud.script({418, "bad\xff"});
    auto result = exchange_pairing_blocking(state, "c", "d");
    ASSERT_FALSE(result);
    // A byte that is not valid UTF-8 in the quoted body shows as the replacement character in the
    // display.
    EXPECT_EQ(result.error().display(), "cloud returned 418: bad\xEF\xBF\xBD");
}

TEST_F(ExchangeTest, SlowAnswerExpiresAsNetworkError) {
    // The reply is held for 5 s while the limits passed are 1 s and 300 ms; failing in under 4 s
    // shows a limit ended the wait rather than the reply.
    cloud.script({200, R"({"token":"late"})", "application/json", 5s});
    auto started = std::chrono::steady_clock::now();
    auto result = exchange_pairing_blocking(state, "c", "d", ExchangeLimits{1s, 300ms});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudError::Kind::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(Exchange, UnreachableOrInvalidUrlIsNetworkError) {
    // A port from unused_port has no listener, so the connect fails; a malformed URL and an ftp
    // scheme must fail the same way, as Network errors.
    auto const closed = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    for (auto const& url : {closed, std::string("::not a url"), std::string("ftp://127.0.0.1:1")}) {
        SCOPED_TRACE(url);
        auto result = exchange_pairing_blocking(state_for(url), "c", "d");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CloudError::Kind::Network);
    }
}

TEST(ExchangeDefaults, ProductionTimeLimits) {
    ExchangeLimits limits;
    EXPECT_EQ(limits.connect, 10s);
    EXPECT_EQ(limits.whole, 30s);
}

// The awaitable form leaves its thread free while the cloud is slow.
TEST_F(ExchangeTest, AwaitableDoesNotBlockItsThread) {
    // The cloud answers after 1 s and the timer fires at 100 ms on the same single-threaded
    // context, so ticked is true when the exchange finishes only if the exchange suspended instead
    // of blocking.
    cloud.script({200, R"({"token":"tok"})", "application/json", 1s});
    boost::asio::io_context context;
    std::atomic<bool> ticked{false};
    std::promise<Result<ExchangeResult, CloudError>> done;
    bool ticked_before_done = false;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto result = co_await exchange_pairing(state, "c", "d");
            ticked_before_done = ticked.load();
            done.set_value(std::move(result));
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            ticked = true;
        },
        boost::asio::detached);
    // run() returns once both coroutines have finished, so the promise already holds the result
    // when get() is called.
    context.run();
    auto result = done.get_future().get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->token, "tok");
    EXPECT_TRUE(ticked_before_done);
}

} // namespace
} // namespace orvantel_helper::cloud

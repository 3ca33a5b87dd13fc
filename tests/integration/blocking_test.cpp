#include <array>
#include <future>

#include <gtest/gtest.h>

#include "http/response.hpp"
#include "support/client.hpp"
#include "support/test_server.hpp"
#include "util/blocking_pool.hpp"

namespace orvantel_helper::testing {
namespace {

std::promise<void>* release_slow = nullptr;

boost::asio::awaitable<http::Reply> slow(http::RequestContext&) {
    auto released = release_slow->get_future();
    co_await util::BlockingPool::instance().run([&] { released.wait(); });
    co_return http::common::error(200, "slow");
}

boost::asio::awaitable<http::Reply> fast(http::RequestContext&) {
    co_return http::common::error(200, "fast");
}

// With one server thread, a handler waiting on blocking work must not hold up other requests.
TEST(BlockingPool, ABlockedCallDoesNotStallOtherRequests) {
    using V = http::beast_http::verb;
    static constexpr std::array<http::Route, 2> routes{{
        {V::get, "/slow", slow, http::BodyPolicy::None, nullptr, http::Admission::Open,
         http::Refusal::Plain, "slow"},
        {V::get, "/fast", fast, http::BodyPolicy::None, nullptr, http::Admission::Open,
         http::Refusal::Plain, "fast"},
    }};
    std::promise<void> release;
    release_slow = &release;
    TestServer server(stub_state(), {.routes = {routes, nullptr}, .threads = 1}); // one thread serves all
    auto const port = server.port();

    auto slow_result = std::async(std::launch::async, [&] { return request(port, "GET", "/slow"); });
    // The slow request is in its handler once the pool is busy; the fast one still answers.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port, "GET", "/fast").body, R"({"error":"fast"})");
    EXPECT_EQ(slow_result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(slow_result.get().body, R"({"error":"slow"})");
}

} // namespace
} // namespace orvantel_helper::testing

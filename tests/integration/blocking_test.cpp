#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/response.hpp"
#include "http/listener.hpp"
#include "support/http_client.hpp"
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
    boost::asio::io_context context; // one thread serves everything
    std::promise<std::uint16_t> listening;
    http::ServeOptions options{"127.0.0.1:0", {routes, nullptr}, {},
                               [&](boost::asio::ip::tcp::endpoint ep) { listening.set_value(ep.port()); }};
    boost::asio::co_spawn(context, http::serve(stub_state(), options), [](std::exception_ptr, Error) {});
    std::thread server([&] { context.run(); });
    auto port = listening.get_future().get();

    auto slow_result = std::async(std::launch::async, [&] { return request(port, "GET", "/slow"); });
    // The slow request is in its handler once the pool is busy; the fast one still answers.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port, "GET", "/fast").body, R"({"error":"fast"})");
    EXPECT_EQ(slow_result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(slow_result.get().body, R"({"error":"slow"})");

    context.stop();
    server.join();
}

} // namespace
} // namespace orvantel_helper::testing

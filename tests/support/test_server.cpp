#include "support/test_server.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "http/listener.hpp"
#include "native/stub_runtime.hpp"
#include "routes/table.hpp"

namespace orvantel_helper::testing {

state::AppState stub_state() {
    return state::AppState::with_runtime(std::make_shared<native::StubRuntime>());
}

TestServer::TestServer() : TestServer(stub_state()) {}

TestServer::TestServer(state::AppState state) : state_(std::move(state)) {
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    http::ServeOptions options{"127.0.0.1:0", routes::table(), {},
                               [&listening](boost::asio::ip::tcp::endpoint ep) {
                                   listening.set_value(ep.port());
                               }};
    boost::asio::co_spawn(context_, http::serve(state_, std::move(options)),
                          [](std::exception_ptr, Error) {});
    thread_ = std::thread([this] { context_.run(); });
    port_ = bound.get();
}

TestServer::~TestServer() {
    context_.stop();
    thread_.join();
}

} // namespace orvantel_helper::testing

/*
 * Starts the real listener on the first of several single-threaded io_contexts, each run by its
 * own thread, and blocks until the listener reports its port through a promise. Accepted
 * connections go to the contexts in turn through the executor picker and its atomic counter.
 */
#include "support/runs_threaded_server.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "http/listener.hpp"
#include "routes/table.hpp"

namespace orvantel_helper::testing {

ThreadedServer::ThreadedServer(state::AppState state, std::size_t threads)
    : state_(std::move(state)) {
    for (std::size_t i = 0; i < threads; ++i)
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    http::ServeOptions options{
        "127.0.0.1:0", routes::table(),
        [this]() -> boost::asio::any_io_executor {
            // Round-robin over the contexts: with three of them, successive picks return contexts
            // 0, 1, 2, 0 and so on.
            return contexts_[next_.fetch_add(1) % contexts_.size()]->get_executor();
        },
        [&listening](boost::asio::ip::tcp::endpoint ep) { listening.set_value(ep.port()); }};
    boost::asio::co_spawn(*contexts_.front(), http::serve(state_, std::move(options)),
                          [](std::exception_ptr, Error) {});
    for (auto& context : contexts_)
        threads_.emplace_back([ctx = context.get()] {
            // The work guard keeps run() from returning while a context has nothing queued yet,
            // until the destructor calls stop().
            auto guard = boost::asio::make_work_guard(*ctx);
            ctx->run();
        });
    port_ = bound.get();
}

ThreadedServer::~ThreadedServer() {
    // stop() makes each run() return, so the joins below can finish.
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
}

} // namespace orvantel_helper::testing

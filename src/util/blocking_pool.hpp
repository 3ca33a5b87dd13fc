#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvantel_helper::util {

// Threads for work that blocks: native framework calls, nested-runtime and cloud HTTP, polling
// sleeps, file writes with their flush to disk. It grows on demand, so blocking calls never queue
// behind each other, and idle threads retire. Safe to use from any thread.
class BlockingPool {
public:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    // The process-wide pool. Its threads are named after the native bridge they serve.
    static BlockingPool& instance();

    explicit BlockingPool(std::size_t max_threads = 256,
                          std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;
    ~BlockingPool();

    void submit(std::unique_ptr<Job> job);

    // True on a thread of any BlockingPool (work there may block).
    static bool on_pool_thread();

    template <class F> void submit(F f) {
        struct Holder final : Job {
            F f;
            explicit Holder(F fn) : f(std::move(fn)) {}
            void run() override { f(); }
        };
        submit(std::unique_ptr<Job>(new Holder(std::move(f))));
    }

    // Runs f on a pool thread and resumes the calling coroutine on its own executor with f's
    // result. f must not throw. The callable is used in place, never copied: it lives in the
    // caller's co_await expression until the call completes.
    //
    // GCC 12 destroys a temporary with a non-trivial destructor twice when it appears in a
    // co_await expression, so a temporary callable must be trivially destructible (capture by
    // reference); anything that owns resources is passed as a named variable.
    template <class F>
        requires std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F&& f) {
        using R = std::invoke_result_t<F&>;
        auto ex = co_await boost::asio::this_coro::executor;
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [this, &f, ex](auto handler) {
                    auto work = boost::asio::make_work_guard(ex);
                    submit([h = std::move(handler), &f, ex, work = std::move(work)]() mutable {
                        f();
                        complete(ex, std::move(h), std::move(work));
                    });
                },
                boost::asio::use_awaitable);
        } else {
            std::optional<R> result;
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [this, &f, &result, ex](auto handler) {
                    auto work = boost::asio::make_work_guard(ex);
                    submit([h = std::move(handler), &f, &result, ex, work = std::move(work)]() mutable {
                        result.emplace(f());
                        complete(ex, std::move(h), std::move(work));
                    });
                },
                boost::asio::use_awaitable);
            co_return std::move(*result);
        }
    }

    std::size_t thread_count_for_test() const;

private:
    // Posts the completion to the caller's executor. Once the completion has run, the caller may
    // finish and destroy its io_context, so this pool thread must be done with that io_context by
    // then: the completion waits until post() has returned here (a few instructions), and it
    // releases the work guard itself, on the caller's thread.
    template <class Handler, class WorkGuard>
    static void complete(boost::asio::any_io_executor const& ex, Handler h, WorkGuard work) {
        auto posted = std::make_shared<std::atomic<bool>>(false);
        auto hex = boost::asio::get_associated_executor(h, ex);
        boost::asio::post(hex, [h = std::move(h), work = std::move(work), posted]() mutable {
            while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
            work.reset();
            std::move(h)();
        });
        posted->store(true, std::memory_order_release);
    }

    void worker();

    std::size_t const max_threads_;
    std::chrono::milliseconds const idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace orvantel_helper::util

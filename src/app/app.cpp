#include "app/app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "util/platform.hpp"
#if ORVANTEL_HAS_GLIBC_MALLOPT
#include <malloc.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/main_thread.hpp"
#include "app/open_file_limit.hpp"
#include "http/listener.hpp"
#include "native/stub_runtime.hpp"
#include "routes/table.hpp"
#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "state/app_state.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking_pool.hpp"
#include "util/build_settings.hpp"
#include "util/log.hpp"
#include "util/socket_owner.hpp"

namespace orvantel_helper::app {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// One io_context per worker thread: a connection lives on one thread for its whole life, so its
// socket needs no strand. The acceptor deals connections out round-robin.
class Runtime {
public:
    explicit Runtime(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
    }

    // The first context goes first: the acceptor's pending operation there holds a socket made
    // for another context, which must still exist when that operation is dropped. libc++
    // destroys a vector's elements last to first, which freed that socket's context before it.
    ~Runtime() {
        stop();
        threads_.clear();
        guards_.clear();
        for (auto& context : contexts_) context.reset();
    }
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    net::io_context& primary() { return *contexts_.front(); }

    net::any_io_executor next() {
        auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
        return contexts_[i]->get_executor();
    }

    void start() {
        for (auto& context : contexts_)
            threads_.emplace_back([ctx = context.get()] { ctx->run(); });
    }

    void stop() {
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// Installs the SIGINT and SIGTERM listeners. The set outlives the server task, so later signals
// stay caught and have no effect. False when either cannot be installed.
bool install_signal_listeners(net::signal_set& signals) {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    return !ec;
}

// Completes on the first SIGINT or SIGTERM; a listener that could not be installed counts as
// delivered at once.
net::awaitable<void> shutdown_signal(net::signal_set& signals, bool installed) {
    if (!installed) co_return;
    co_await signals.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<Result<void>> server_task(state::AppState state, http::ServeOptions options,
                                         net::signal_set& signals) {
    // Installed before serving starts, so a signal sent once the listening line is out is caught.
    bool installed = install_signal_listeners(signals);
    auto winner = co_await (http::serve(std::move(state), std::move(options)) ||
                            shutdown_signal(signals, installed));
    if (winner.index() == 0) co_return tl::unexpected(std::get<0>(std::move(winner)));
    log::info(log::root_target, "[helper] shutdown signal received");
    co_return Result<void>{};
}

// Raised before any connection is accepted; a refusal only leaves the limit the system gave.
void raise_descriptor_limit() {
    auto limit = raise_open_file_limit();
    if (!limit) {
        log::debug(log::root_target, "[helper] {}: {}", limit.error().message,
                   fmt::join(limit.error().causes, ": "));
    } else if (limit->after != limit->before) {
        log::debug(log::root_target, "[helper] open-file limit raised from {} to {}",
                   limit->before, limit->after);
    }
}

// A GET /runs/:id builds its answer (the 64 KiB tail and its JSON) on a pool thread and frees
// it on an I/O thread. With glibc's default 128 KiB trim threshold each such free gave the
// arena's top back to the system (madvise), and the next request faulted the pages in again:
// 13 page faults and most of the CPU of each request. So up to 1 MiB of free top is kept per
// arena (1.4 page faults per request); blocks from 512 KiB up (request bodies near the 2 MiB cap) still come from mmap and go
// back as soon as they are freed.
//
// And one arena for every thread, unless MALLOC_ARENA_MAX says otherwise: glibc gives each new
// thread an arena of its own, and an arena keeps the pages of its busiest moment: with one arena
// a 30-minute soak's RssAnon stays flat at 7.9 MiB, where each blocking-pool thread's own arena
// leaves it a few MiB higher for good (13.1 MiB at the end). Small blocks come from the
// per-thread cache either way, so the two server threads rarely meet on the arena's lock (/health
// throughput 0.95 and 1.05 of the build with per-thread arenas in two paired runs, CPU per request
// 1.01 and 0.96). Called before any other thread starts.
void tune_allocator() {
#if ORVANTEL_HAS_GLIBC_MALLOPT
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
#endif
}

// Gives the pages that freed blocks left inside the heap back to the system, on the blocking pool
// (it walks the heap under the allocator's lock). Called when many connections have closed since
// the busiest moment: a flood of 20,000 local connections left RssAnon at 52 MiB when it ended
// (1.6 MiB before); glibc trims only the top of the heap by itself.
// One trim at a time, a second after it is asked for, so it comes after the rest of the closing
// connections have freed their memory rather than in the middle of it.
void give_back_memory() {
#if ORVANTEL_HAS_GLIBC_MALLOPT
    static std::atomic<bool> scheduled{false};
    if (scheduled.exchange(true)) return;
    util::BlockingPool::instance().submit([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        scheduled = false;
        ::malloc_trim(0);
    });
#endif
}

// Removes what writers of the helper's own files left when a crash or a kill stopped them
// half-way. Only once the listener is bound: a second instance that fails to start (the port is
// taken) must not touch the files of the one that runs.
void remove_stale_temporaries() {
    std::filesystem::path const targets[] = {settings::config_path(), settings::secrets_token(),
                                             settings::ai_gateway_token()};
    auto removed = util::remove_stale_temporaries(targets);
    if (removed.empty())
        log::debug(log::root_target, "[helper] no stale temporary files");
    else
        log::info(log::root_target, "[helper] stale temporary files removed: {}", removed.size());
}

// Checks once, on a private listener of our own (never the public one, whose backlog another
// account could fill to make the check fail), that the lookups of a client's OS user and of a
// port's listeners work here. Run before the first connection is accepted, so no request is
// admitted on a rule that is about to change. When it fails, a trusted sender is again any local
// program that passes the sender check, and one warning says so.
void check_sender_user_lookup(net::ip::tcp::endpoint const& listening) {
    auto checked = util::check_owner_lookup(listening.protocol());
    if (checked) return;
    util::disable_owner_check();
    log::warn(log::root_target,
              "[helper] cannot tell the OS user of local clients ({}): trusted senders are not "
              "limited to this user",
              checked.error());
}

// Ends the process after a signal when the framework's event loop keeps the main thread: the
// framework decides whether its loop returns, and a daemon that outlives its signal is killed by
// launchd after its exit timeout. Stopping the main run loop lets a loop built on it return; one
// that does not return within the grace is left behind by exiting with status 0.
class EventLoopExitGuard {
public:
    explicit EventLoopExitGuard(std::chrono::milliseconds grace)
        : grace_(grace), thread_([this] { watch(); }) {}
    ~EventLoopExitGuard() {
        loop_returned();
        thread_.join();
    }
    EventLoopExitGuard(EventLoopExitGuard const&) = delete;
    EventLoopExitGuard& operator=(EventLoopExitGuard const&) = delete;

    // The framework's event loop has given the main thread back.
    void loop_returned() {
        {
            std::lock_guard lock(mutex_);
            loop_returned_ = true;
        }
        changed_.notify_all();
    }

    // The server task has ended; `signalled` when a signal ended it.
    void server_ended(bool signalled) {
        {
            std::lock_guard lock(mutex_);
            server_ended_ = true;
            signalled_ = signalled;
        }
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return loop_returned_ || server_ended_; });
        if (loop_returned_ || !signalled_) return;
        lock.unlock();
        MainThreadLoop::instance().stop();
        lock.lock();
        if (changed_.wait_for(lock, grace_, [this] { return loop_returned_; })) return;
        log::info(log::root_target, "[helper] app event loop still running; exiting without it");
        // Nothing is left to save: files are replaced whole, and the server has stopped.
        std::_Exit(0);
    }

    std::chrono::milliseconds const grace_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loop_returned_ = false;
    bool server_ended_ = false;
    bool signalled_ = false;
    std::thread thread_;
};

} // namespace

Result<void> run(RunOptions options) {
    log::install(log::config_from_env());
    raise_descriptor_limit();
    tune_allocator();

    auto framework = options.load_framework ? options.load_framework() : native::load_framework();
    std::shared_ptr<native::NativeRuntime> runtime =
        framework ? framework->runtime : std::make_shared<native::StubRuntime>();
    auto state = state::AppState::with_runtime(runtime);
    if (auto token = settings::read_token()) state.set_pairing(*token);
    state.set_ai_gateway(settings::load());

    log::info(log::root_target, "[helper] orvantel-helper {} starting (native framework: {})",
              util::version, framework ? "loaded" : "absent");

    std::unique_ptr<Runtime> rt;
    try {
        rt = std::make_unique<Runtime>(std::max(1u, std::thread::hardware_concurrency()));
    } catch (std::exception const& e) {
        return tl::unexpected(Error{"failed to build the async runtime", {e.what()}});
    }

    net::signal_set signals(rt->primary());
    std::promise<Result<void>> done;
    auto finished = done.get_future();
    auto& main_loop = MainThreadLoop::instance();
    bool const loop_to_run = framework && framework->run_event_loop;
    std::optional<EventLoopExitGuard> exit_guard;
    if (loop_to_run) exit_guard.emplace(options.event_loop_exit_grace);
    auto* guard = exit_guard ? &*exit_guard : nullptr;
    auto on_listening = [told = std::move(options.on_listening)](net::ip::tcp::endpoint local) {
        check_sender_user_lookup(local);
        // Directory scans and unlinks block; they run beside the first requests, not before them.
        util::BlockingPool::instance().submit([] { remove_stale_temporaries(); });
        if (told) told(local);
    };
    http::ServeOptions serve_options{http::bind_addr(), routes::table(),
                                     [r = rt.get()] { return r->next(); }, std::move(on_listening)};
    serve_options.limits.give_back_memory = give_back_memory;
    net::co_spawn(rt->primary(), server_task(state, std::move(serve_options), signals),
                  [&done, &main_loop, guard](std::exception_ptr e, Result<void> result) {
                      if (e) {
                          std::string what = "server task failed";
                          try {
                              std::rethrow_exception(e);
                          } catch (std::exception const& ex) {
                              what = fmt::format("server task failed: {}", ex.what());
                          } catch (...) {
                          }
                          result = tl::unexpected(Error{what, {}});
                      }
                      // The guard lives until `finished` has its value, so it is told first.
                      if (guard != nullptr) guard->server_ended(result.has_value());
                      done.set_value(std::move(result));
                      main_loop.stop();
                  });
    try {
        rt->start();
    } catch (std::exception const& e) {
        rt->stop();
        return tl::unexpected(Error{"failed to build the async runtime", {e.what()}});
    }

    if (loop_to_run) {
        auto code = framework->run_event_loop();
        exit_guard->loop_returned();
        if (!code)
            log::warn(log::root_target, "[helper] app event loop unavailable: {}", code.error());
        else if (*code != 0)
            log::warn(log::root_target, "[helper] app event loop exited with code {}", *code);
    }
    framework.reset();

    // Without the framework's loop, or once it has returned, the main thread services the main
    // run loop until the server task ends, so framework calls that hop to it still complete.
    main_loop.run();
    auto result = finished.get();
    rt->stop();
    // Left alive on purpose: a blocking-pool call still in flight (a hung nested runtime, say) may
    // post its completion after this point, and must find its io_context rather than freed memory.
    (void)rt.release();
    return result;
}

std::shared_ptr<void> serve_for_test(state::AppState state, http::ServeOptions options,
                                     std::size_t threads) {
    std::shared_ptr<void> handle(new Runtime(std::max<std::size_t>(1, threads)), [](void* p) {
        auto* rt = static_cast<Runtime*>(p);
        rt->stop();
        delete rt;
    });
    auto* rt = static_cast<Runtime*>(handle.get());
    options.session_executor = [rt] { return rt->next(); };
    net::co_spawn(rt->primary(), http::serve(std::move(state), std::move(options)),
                  [](std::exception_ptr, Error) {});
    rt->start();
    return handle;
}

int exit_status(Result<void> const& result) {
    if (result) return 0;
    std::string text = fmt::format("Error: {}\n", result.error().message);
    if (!result.error().causes.empty()) {
        text += "\nCaused by:\n";
        for (auto const& cause : result.error().causes) text += fmt::format("    {}\n", cause);
    }
    std::fputs(text.c_str(), stderr);
    return 1;
}

} // namespace orvantel_helper::app

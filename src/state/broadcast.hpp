#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

// A bounded broadcast channel: one sender, any number of receivers, each receiver sees every item
// sent after it was created. Items are shared, never copied: a send stores one pointer in a ring
// of `capacity` slots and wakes the receivers that wait, so its cost does not depend on what the
// receivers do with the item.
namespace orvantel_helper::state::broadcast {

// The receiver fell behind by more than the capacity: `missed` items were dropped for it, and its
// next item is the oldest one still retained.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(Lagged const&) const = default;
};

// The sender is gone and every item retained for this receiver has been received.
struct Closed {
    bool operator==(Closed const&) const = default;
};

enum class WaitStatus {
    Ready,    // try_recv has something: an item, a lag report or the close
    TimedOut, // the deadline passed with nothing to receive
    Cancelled // the wait was cancelled, or the receiver interrupted
};

namespace detail {

class Core;
struct WaitState;

// The untyped sending side; Sender<T> wraps it.
class AnySender {
public:
    explicit AnySender(std::size_t capacity);
    AnySender(AnySender&&) noexcept;
    AnySender& operator=(AnySender&&) noexcept;
    AnySender(AnySender const&) = delete;
    AnySender& operator=(AnySender const&) = delete;
    ~AnySender();

    void send(std::shared_ptr<void const> item);
    std::shared_ptr<Core> const& core() const { return core_; }
    std::size_t receiver_count() const;

private:
    void close();
    std::shared_ptr<Core> core_;
};

// The untyped receiving side; Receiver<T> wraps it.
class AnyReceiver {
public:
    explicit AnyReceiver(std::shared_ptr<Core> core);
    AnyReceiver(AnyReceiver&&) noexcept;
    AnyReceiver& operator=(AnyReceiver&&) noexcept;
    AnyReceiver(AnyReceiver const&) = delete;
    AnyReceiver& operator=(AnyReceiver const&) = delete;
    ~AnyReceiver();

    // An item, a Lagged report, Closed, or nothing when nothing is ready yet.
    std::optional<std::variant<std::shared_ptr<void const>, Lagged, Closed>> try_recv();
    boost::asio::awaitable<WaitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
    // Ends the current wait with Cancelled, and every later one at once. Call it on the thread
    // that waits.
    void interrupt();
    bool interrupted() const { return interrupted_; }

private:
    void release();
    std::shared_ptr<Core> core_;
    std::shared_ptr<WaitState> wait_;
    std::uint64_t position_ = 0;
    bool interrupted_ = false;
};

[[noreturn]] void throw_cancelled();

} // namespace detail

template <class T> using Received = std::variant<std::shared_ptr<T const>, Lagged, Closed>;

template <class T> class Receiver;

// The sending side. Sending with no receiver is not an error. Destroying the sender closes the
// channel: receivers get what is still retained for them, then Closed. Safe to use from any
// thread; a send never blocks on receivers and never runs their code.
template <class T> class Sender {
public:
    explicit Sender(std::size_t capacity) : any_(capacity) {}

    void send(std::shared_ptr<T const> item) { any_.send(std::move(item)); }
    // A receiver that gets every item sent after this call.
    Receiver<T> subscribe() const { return Receiver<T>(detail::AnyReceiver(any_.core())); }
    std::size_t receiver_count() const { return any_.receiver_count(); }

private:
    detail::AnySender any_;
};

// One receiver. It belongs to one coroutine at a time: try_recv may be called from any thread, but
// the waits must run on a single-threaded execution context (one io_context per thread, as the
// server runs); a send on another thread wakes the waiter by posting to that context.
template <class T> class Receiver {
public:
    // The next item in sending order, a lag report, Closed, or nothing when nothing is ready yet.
    std::optional<Received<T>> try_recv() {
        auto r = any_.try_recv();
        if (!r) return std::nullopt;
        if (auto* item = std::get_if<std::shared_ptr<void const>>(&*r))
            return Received<T>(std::static_pointer_cast<T const>(std::move(*item)));
        if (auto* lag = std::get_if<Lagged>(&*r)) return Received<T>(*lag);
        return Received<T>(Closed{});
    }

    // Waits, without blocking the thread, until try_recv has something or the deadline passes.
    // Taking nothing from the channel, it can lose a race (`||`) without losing an item.
    boost::asio::awaitable<WaitStatus> wait_until(std::chrono::steady_clock::time_point deadline) {
        return any_.wait_until(deadline);
    }
    // Ends the current wait with Cancelled, and every later one at once: how an event stream
    // stops when its client goes away. Call it on the thread that waits.
    void interrupt() { any_.interrupt(); }
    bool interrupted() const { return any_.interrupted(); }

    // The next item, lag report or close, waiting as long as it takes. A cancelled wait throws
    // operation_aborted, as Asio's own operations do.
    boost::asio::awaitable<Received<T>> recv() {
        for (;;) {
            if (auto r = try_recv()) co_return std::move(*r);
            if (co_await wait_until(std::chrono::steady_clock::time_point::max()) ==
                WaitStatus::Cancelled)
                detail::throw_cancelled();
        }
    }

private:
    friend class Sender<T>;
    explicit Receiver(detail::AnyReceiver any) : any_(std::move(any)) {}
    detail::AnyReceiver any_;
};

} // namespace orvantel_helper::state::broadcast

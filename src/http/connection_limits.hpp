#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

// What keeps a flood of local connections from starving the user: time limits on a request's
// head and body, a cap on open connections with an eviction order, and a budget for the request
// bodies being read. Any account on the machine can open connections to a loopback port; none of
// this may cost the keep-alive path of an ordinary request more than a store to the connection's
// own memory.
namespace orvantel_helper::http {

struct ConnectionLimits {
    // A request head must arrive within this long of its first byte.
    std::chrono::milliseconds head_time{std::chrono::seconds(10)};
    // Its body within this long of the head, time spent waiting for the body budget not counted.
    std::chrono::milliseconds body_time{std::chrono::seconds(30)};
    // Open client connections that are not event streams.
    std::size_t max_connections = 4096;
    // All connections, event streams included, stay this many descriptors below the process's
    // limit, which is left for files, the HTTP client and the pool's work.
    std::size_t descriptor_reserve = 256;
    // Request bodies being read hold at most this much together; past it, reading waits...
    std::size_t body_budget = 64 * 1024 * 1024;
    // ...except for each connection's first this many bytes of body, always admitted.
    std::size_t body_allowance = 64 * 1024;
    // Called (from any thread) when many connections have closed since the busiest moment, so
    // the memory they freed can go back to the system. May be empty.
    std::function<void()> give_back_memory;
};

class ConnectionRegistry;

// One client connection as the registry sees it. Its phase is written only by the connection's
// own thread (a store to its own memory per request) and read by whichever thread accepts a
// connection at the cap; the registry's other fields are guarded by the registry's lock.
class ConnectionSlot {
public:
    using Clock = std::chrono::steady_clock;
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot const&) = delete;
    ConnectionSlot& operator=(ConnectionSlot const&) = delete;

    // Waiting between requests since `since` (a new connection: since it was accepted).
    void idle(Clock::time_point since) { phase_.store(encode(Phase::Idle, since), relaxed); }
    // An incomplete head that started at `started`; false when the registry closed the connection.
    bool reading_head(Clock::time_point started) { return swap(encode(Phase::Head, started)); }
    // A complete head: never evicted until idle again. False when the registry closed the
    // connection before (the connection then stops).
    bool busy() { return swap(encode(Phase::Busy, {})); }
    // An event stream does not count against the connection cap, only against the descriptors.
    void streaming(bool on);

private:
    friend class ConnectionRegistry;
    enum class Phase : std::uint64_t { Idle = 0, Head = 1, Busy = 2, Evicted = 3 };
    static constexpr auto relaxed = std::memory_order_relaxed;
    static std::uint64_t encode(Phase phase, Clock::time_point at) {
        auto const ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
        return (ns << 2) | static_cast<std::uint64_t>(phase);
    }
    static Phase phase_of(std::uint64_t value) { return static_cast<Phase>(value & 3); }
    bool swap(std::uint64_t next) {
        return phase_of(phase_.exchange(next, std::memory_order_acq_rel)) != Phase::Evicted;
    }

    explicit ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry);

    std::atomic<std::uint64_t> phase_;
    std::shared_ptr<ConnectionRegistry> registry_;
    // Under the registry's lock:
    std::function<void()> close_; // closes the connection on its own thread
    std::size_t index_ = static_cast<std::size_t>(-1); // in the registry's list, while listed
    bool counted_ = true; // counts against the caps (not yet evicted)
    bool stream_ = false;
};

// The open client connections of one server. At a cap, a new connection closes the one idle
// longest between requests or, when none is idle, the one whose incomplete head started earliest;
// never an event stream or a connection whose head is complete. Thread-safe; the lock is taken
// when a connection opens, closes or changes to or from an event stream, never per request.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    // `descriptor_limit`: the process's limit on open files (0: none known).
    ConnectionRegistry(ConnectionLimits const& limits, std::size_t descriptor_limit);

    // A slot for a connection about to be served, after closing another if a cap is reached;
    // nothing when a cap is reached and no connection may be closed (the new one is refused).
    std::shared_ptr<ConnectionSlot> admit();
    // Makes an admitted connection one that may be closed, by `close` (called on any thread; it
    // must hand the close to the connection's own thread).
    void attach(ConnectionSlot& slot, std::function<void()> close);
    // Closes one connection that may be closed (for a process out of descriptors); false if none.
    bool evict_one();

    std::size_t connections() const; // those that are not event streams
    std::size_t streams() const;

private:
    friend class ConnectionSlot;
    struct Candidate {
        ConnectionSlot* slot;
        std::size_t index;
        std::uint64_t phase;
    };
    void release(ConnectionSlot& slot);
    void set_streaming(ConnectionSlot& slot, bool on);
    // Under the lock: takes the next candidate out and gives its close, or nothing.
    std::function<void()> evict_locked();
    void unlist_locked(ConnectionSlot& slot);
    void refill_candidates_locked();

    std::size_t const max_connections_;
    std::size_t const max_total_;
    std::function<void()> const give_back_memory_;
    mutable std::mutex mutex_;
    std::vector<ConnectionSlot*> listed_; // attached and counted, not event streams
    std::vector<Candidate> candidates_;   // the next ones to close, oldest first
    std::size_t next_candidate_ = 0;
    std::size_t connections_ = 0;
    std::size_t streams_ = 0;
    std::size_t peak_ = 0;
    std::size_t trim_below_ = 0; // give memory back when the count falls below this
};

// The bytes request bodies being read may hold together. A connection asks before reading past
// its allowance and gives the bytes back when the body is done with; an ask that does not fit
// waits, first come first served, without holding a thread. Thread-safe.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t total) : total_(total), available_(total) {}

    // Takes `bytes` (more than the whole budget is capped at the whole), waiting until they are
    // free. Gives the bytes taken.
    boost::asio::awaitable<std::size_t> acquire(std::size_t bytes);
    void release(std::size_t bytes);

    std::size_t available() const;

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        std::size_t bytes = 0;
        bool granted = false; // under the budget's lock
    };
    std::size_t const total_;
    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

} // namespace orvantel_helper::http

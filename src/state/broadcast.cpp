#include "state/broadcast.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvantel_helper::state::broadcast::detail {

namespace net = boost::asio;

namespace {

constexpr std::size_t unlinked = std::numeric_limits<std::size_t>::max();

} // namespace

struct WakeDomain;

// The waiting side of one receiver. The position fields and the generation are guarded by the
// channel's mutex; the timer, `fired` and the domain belong to the thread that waits.
struct WaitState {
    std::size_t list = 0;          // which of Core::lists holds it
    std::size_t index = unlinked;  // position in that list
    std::uint64_t epoch = 0;       // Core::epoch when it was linked
    std::uint64_t generation = 0;  // bumped at every registration, so stale wake-ups are ignored
    net::steady_timer* timer = nullptr; // the timer the receiver sleeps on, while it sleeps
    bool fired = false;                 // a send or the close cancelled that timer
    std::shared_ptr<WakeDomain> domain;
    net::execution_context* context = nullptr;
};

struct Wake {
    std::shared_ptr<WaitState> state;
    std::uint64_t generation;
};

// Wake-ups bound for one execution context. A sender queues them here and posts one drain to the
// context when the queue was empty, so a send to thousands of waiters costs one post per thread.
// Once the context shuts down nothing more is posted to it.
struct WakeDomain : std::enable_shared_from_this<WakeDomain> {
    std::mutex mutex;
    bool alive = true;
    std::optional<net::any_io_executor> executor;
    std::vector<Wake> pending;

    void enqueue(std::vector<Wake>&& wakes) {
        std::lock_guard lock(mutex);
        if (!alive || !executor) return;
        bool const idle = pending.empty();
        if (idle) {
            pending.swap(wakes);
        } else {
            pending.insert(pending.end(), std::make_move_iterator(wakes.begin()),
                           std::make_move_iterator(wakes.end()));
        }
        if (idle) net::post(*executor, [self = shared_from_this()] { self->drain(); });
    }

    // Runs on the domain's own thread, where the timers live.
    void drain() {
        std::vector<Wake> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(pending);
        }
        for (auto& wake : batch) {
            auto& st = *wake.state;
            if (st.generation != wake.generation || st.timer == nullptr) continue;
            st.fired = true;
            st.timer->cancel();
        }
    }
};

// Ties a WakeDomain to an execution context's lifetime: at shutdown the domain stops posting.
class WakeService : public net::execution_context::service {
public:
    using key_type = WakeService;
    static inline net::execution_context::id id;

    explicit WakeService(net::execution_context& context)
        : service(context), domain(std::make_shared<WakeDomain>()) {}

    void shutdown() override {
        std::vector<Wake> dropped;
        std::optional<net::any_io_executor> executor;
        {
            std::lock_guard lock(domain->mutex);
            domain->alive = false;
            dropped.swap(domain->pending);
            executor.swap(domain->executor);
        }
    }

    std::shared_ptr<WakeDomain> const domain;
};

// The shared interior of one channel. Waiters are kept in one list per wake domain, so a send
// hands each list over whole: its cost under the lock does not grow with the number of waiters,
// and each context walks its own list on its own thread.
class Core {
public:
    using Groups = std::vector<std::pair<std::shared_ptr<WakeDomain>, std::vector<Wake>>>;

    explicit Core(std::size_t ring_capacity) : capacity(ring_capacity == 0 ? 1 : ring_capacity) {}

    std::uint64_t oldest() const { return next > capacity ? next - capacity : 0; }

    // Keeps an item for the receivers. The ring is allocated by the first send that has a
    // receiver to keep it for: a run nobody follows never has one (the ring is 4 KiB; a run
    // without it takes 1.7). An item sent while there is no receiver is never asked for: a receiver starts at the
    // next item sent after it was made.
    std::shared_ptr<void const> keep(std::shared_ptr<void const> item) {
        if (ring.empty()) {
            if (receivers == 0) return item;
            ring.resize(capacity);
        }
        return std::exchange(ring[next % capacity], std::move(item));
    }
    bool ready(std::uint64_t position) const { return position < next || closed; }

    // A waiter linked before the last take_waiters was handed over with its list.
    bool is_linked(WaitState const& st) const { return st.index != unlinked && st.epoch == epoch; }

    void link(std::shared_ptr<WaitState> const& st) {
        std::size_t i = 0;
        while (i < lists.size() && lists[i].first != st->domain) ++i;
        if (i == lists.size()) lists.emplace_back(st->domain, std::vector<Wake>{});
        auto& entries = lists[i].second;
        st->list = i;
        st->index = entries.size();
        st->epoch = epoch;
        ++st->generation;
        entries.push_back({st, st->generation});
    }

    void unlink(WaitState& st) {
        if (!is_linked(st)) {
            st.index = unlinked;
            return;
        }
        auto& entries = lists[st.list].second;
        auto i = st.index;
        if (i + 1 != entries.size()) {
            entries[i] = std::move(entries.back());
            entries[i].state->index = i;
        }
        entries.pop_back();
        st.index = unlinked;
    }

    // Takes every waiter, grouped by the context that must wake it. Called under `mutex`.
    Groups take_waiters() {
        Groups groups;
        for (auto& [domain, entries] : lists) {
            if (entries.empty()) continue;
            groups.emplace_back(domain, std::exchange(entries, {}));
        }
        ++epoch;
        return groups;
    }

    static void wake(Groups groups) {
        for (auto& [domain, wakes] : groups)
            if (domain) domain->enqueue(std::move(wakes));
    }

    std::mutex mutex;
    std::size_t const capacity;
    std::vector<std::shared_ptr<void const>> ring; // `capacity` slots once a send needed them
    std::uint64_t next = 0; // sequence number of the next item sent
    bool closed = false;
    std::size_t receivers = 0;
    Groups lists;            // the waiters, one list per wake domain
    std::uint64_t epoch = 0; // bumped by every take_waiters
};

void throw_cancelled() {
    throw boost::system::system_error(net::error::operation_aborted);
}

AnySender::AnySender(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

AnySender::AnySender(AnySender&& other) noexcept : core_(std::move(other.core_)) {}

AnySender& AnySender::operator=(AnySender&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

AnySender::~AnySender() { close(); }

void AnySender::close() {
    if (!core_) return;
    Core::Groups groups;
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        groups = core_->take_waiters();
    }
    Core::wake(std::move(groups));
    core_.reset();
}

void AnySender::send(std::shared_ptr<void const> item) {
    std::shared_ptr<void const> evicted; // released after the lock
    Core::Groups groups;
    {
        std::lock_guard lock(core_->mutex);
        evicted = core_->keep(std::move(item));
        ++core_->next;
        groups = core_->take_waiters();
    }
    Core::wake(std::move(groups));
}

std::size_t AnySender::receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
}

AnyReceiver::AnyReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    position_ = core_->next;
    ++core_->receivers;
}

AnyReceiver::AnyReceiver(AnyReceiver&& other) noexcept
    : core_(std::move(other.core_)), wait_(std::move(other.wait_)), position_(other.position_),
      interrupted_(other.interrupted_) {}

AnyReceiver& AnyReceiver::operator=(AnyReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        wait_ = std::move(other.wait_);
        position_ = other.position_;
        interrupted_ = other.interrupted_;
    }
    return *this;
}

AnyReceiver::~AnyReceiver() { release(); }

void AnyReceiver::release() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
        if (wait_) core_->unlink(*wait_);
    }
    core_.reset();
    wait_.reset();
}

std::optional<std::variant<std::shared_ptr<void const>, Lagged, Closed>> AnyReceiver::try_recv() {
    std::lock_guard lock(core_->mutex);
    auto oldest = core_->oldest();
    if (position_ < oldest) {
        auto missed = oldest - position_;
        position_ = oldest;
        return Lagged{missed};
    }
    if (position_ < core_->next) {
        auto item = core_->ring[position_ % core_->capacity];
        ++position_;
        return item;
    }
    if (core_->closed) return Closed{};
    return std::nullopt;
}

void AnyReceiver::interrupt() {
    interrupted_ = true;
    // A waiter's timer belongs to this thread; cancelling it without `fired` ends the wait as
    // Cancelled.
    if (wait_ && wait_->timer) wait_->timer->cancel();
}

net::awaitable<WaitStatus> AnyReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (interrupted_) co_return WaitStatus::Cancelled;
    auto executor = co_await net::this_coro::executor;
    auto& context = net::query(executor, net::execution::context);
    if (!wait_) wait_ = std::make_shared<WaitState>();
    // The frame keeps its own references: it may be destroyed after the receiver at shutdown.
    auto core = core_;
    auto st = wait_;
    if (st->context != &context) {
        auto domain = net::use_service<WakeService>(context).domain;
        {
            std::lock_guard lock(domain->mutex);
            if (!domain->executor) domain->executor = executor;
        }
        // Senders never read it: each list keeps its own reference to its domain.
        st->domain = std::move(domain);
        st->context = &context;
    }

    // Leaves the waiter list and forgets the timer however the wait ends, including the frame's
    // destruction when its context shuts down.
    struct Registration {
        Core& core;
        WaitState& st;
        ~Registration() {
            st.timer = nullptr;
            std::lock_guard lock(core.mutex);
            core.unlink(st);
        }
    };

    net::steady_timer timer(executor);
    for (;;) {
        if (interrupted_) co_return WaitStatus::Cancelled;
        {
            std::lock_guard lock(core->mutex);
            if (core->ready(position_)) break;
            core->link(st);
        }
        Registration registration{*core, *st};
        st->timer = &timer;
        st->fired = false;
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (!ec) {
            bool ready = false;
            {
                std::lock_guard lock(core->mutex);
                ready = core->ready(position_);
            }
            if (!ready) co_return WaitStatus::TimedOut;
            break;
        }
        if (!st->fired) co_return WaitStatus::Cancelled;
        // Woken by a send or the close: the next turn finds it ready (or waits again after a
        // stale wake-up).
    }
    co_return WaitStatus::Ready;
}

} // namespace orvantel_helper::state::broadcast::detail

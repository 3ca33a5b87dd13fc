#include "http/connection_limits.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvantel_helper::http {

namespace net = boost::asio;

namespace {

// How many connections one scan of the list lines up to be closed: a scan reads every listed
// connection's phase, so at the cap it is made once per this many new connections, not per
// connection.
constexpr std::size_t candidates_per_scan = 64;

// Memory goes back to the system once the connections fall below half of the busiest count, and
// again at every further halving; not for small numbers, where there is little to give back.
constexpr std::size_t trim_from = 256;

} // namespace

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry)
    : phase_(encode(Phase::Idle, Clock::now())), registry_(std::move(registry)) {}

ConnectionSlot::~ConnectionSlot() { registry_->release(*this); }

void ConnectionSlot::streaming(bool on) { registry_->set_streaming(*this, on); }

ConnectionRegistry::ConnectionRegistry(ConnectionLimits const& limits,
                                       std::size_t descriptor_limit)
    : max_connections_(std::max<std::size_t>(1, limits.max_connections)),
      max_total_(descriptor_limit == 0 ? static_cast<std::size_t>(-1)
                 : descriptor_limit > limits.descriptor_reserve + 16
                     ? descriptor_limit - limits.descriptor_reserve
                     : std::max<std::size_t>(1, descriptor_limit / 2)),
      give_back_memory_(limits.give_back_memory) {}

std::shared_ptr<ConnectionSlot> ConnectionRegistry::admit() {
    std::function<void()> close;
    std::shared_ptr<ConnectionSlot> slot;
    {
        std::lock_guard lock(mutex_);
        if (connections_ >= max_connections_ || connections_ + streams_ >= max_total_) {
            close = evict_locked();
            if (!close) return nullptr;
        }
        slot.reset(new ConnectionSlot(shared_from_this()));
        ++connections_;
        if (connections_ > peak_) {
            peak_ = connections_;
            if (peak_ >= trim_from) trim_below_ = peak_ / 2;
        }
    }
    // Outside the lock: it only posts the close to the victim's own thread.
    if (close) close();
    return slot;
}

void ConnectionRegistry::attach(ConnectionSlot& slot, std::function<void()> close) {
    std::lock_guard lock(mutex_);
    slot.close_ = std::move(close);
    if (!slot.counted_ || slot.stream_) return;
    slot.index_ = listed_.size();
    listed_.push_back(&slot);
}

bool ConnectionRegistry::evict_one() {
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        close = evict_locked();
    }
    if (!close) return false;
    close();
    return true;
}

std::size_t ConnectionRegistry::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t ConnectionRegistry::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

void ConnectionRegistry::release(ConnectionSlot& slot) {
    bool give_back = false;
    {
        std::lock_guard lock(mutex_);
        unlist_locked(slot);
        if (slot.counted_) {
            if (slot.stream_) --streams_;
            else --connections_;
        }
        if (trim_below_ > 0 && connections_ < trim_below_) {
            give_back = true;
            trim_below_ = trim_below_ / 2 >= trim_from / 4 ? trim_below_ / 2 : 0;
            if (trim_below_ == 0) peak_ = connections_;
        }
    }
    if (give_back && give_back_memory_) give_back_memory_();
}

void ConnectionRegistry::set_streaming(ConnectionSlot& slot, bool on) {
    std::lock_guard lock(mutex_);
    if (slot.stream_ == on || !slot.counted_) return;
    slot.stream_ = on;
    if (on) {
        unlist_locked(slot);
        --connections_;
        ++streams_;
    } else {
        --streams_;
        ++connections_;
        slot.index_ = listed_.size();
        listed_.push_back(&slot);
    }
}

void ConnectionRegistry::unlist_locked(ConnectionSlot& slot) {
    if (slot.index_ >= listed_.size() || listed_[slot.index_] != &slot) return;
    auto* last = listed_.back();
    listed_[slot.index_] = last;
    last->index_ = slot.index_;
    listed_.pop_back();
    slot.index_ = static_cast<std::size_t>(-1);
}

void ConnectionRegistry::refill_candidates_locked() {
    candidates_.clear();
    next_candidate_ = 0;
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        auto const phase = listed_[i]->phase_.load(std::memory_order_relaxed);
        auto const kind = ConnectionSlot::phase_of(phase);
        if (kind != ConnectionSlot::Phase::Idle && kind != ConnectionSlot::Phase::Head) continue;
        candidates_.push_back({listed_[i], i, phase});
    }
    // Idle ones first, longest idle first; then incomplete heads, earliest first. The phase's
    // low bits are its kind (Idle 0, Head 1), the rest its time.
    auto const order = [](Candidate const& a, Candidate const& b) {
        auto const ka = a.phase & 3, kb = b.phase & 3;
        return ka != kb ? ka < kb : a.phase < b.phase;
    };
    if (candidates_.size() > candidates_per_scan) {
        std::partial_sort(candidates_.begin(), candidates_.begin() + candidates_per_scan,
                          candidates_.end(), order);
        candidates_.resize(candidates_per_scan);
    } else {
        std::sort(candidates_.begin(), candidates_.end(), order);
    }
}

std::function<void()> ConnectionRegistry::evict_locked() {
    for (int scans = 0; scans < 2; ++scans) {
        if (next_candidate_ >= candidates_.size()) refill_candidates_locked();
        while (next_candidate_ < candidates_.size()) {
            auto const c = candidates_[next_candidate_++];
            // Still listed where it was seen: the slot is alive (a closed one leaves the list
            // under this lock), and it is closed only if it is in the very phase it was chosen in.
            if (c.index >= listed_.size() || listed_[c.index] != c.slot) continue;
            auto expected = c.phase;
            auto const evicted = ConnectionSlot::encode(ConnectionSlot::Phase::Evicted, {});
            if (!c.slot->phase_.compare_exchange_strong(expected, evicted,
                                                        std::memory_order_acq_rel))
                continue;
            unlist_locked(*c.slot);
            c.slot->counted_ = false;
            --connections_;
            return c.slot->close_;
        }
    }
    return {};
}

net::awaitable<std::size_t> BodyBudget::acquire(std::size_t bytes) {
    bytes = std::min(bytes, total_);
    if (bytes == 0) co_return 0;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && bytes <= available_) {
            available_ -= bytes;
            co_return bytes;
        }
        waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
        waiter->bytes = bytes;
        waiter->timer.expires_at(net::steady_timer::time_point::max());
        waiters_.push_back(waiter);
    }
    // Woken by release(), which grants the bytes first: the wait ends by a cancel.
    for (;;) {
        co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return bytes;
    }
}

void BodyBudget::release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    available_ = std::min(total_, available_ + bytes);
    while (!waiters_.empty() && waiters_.front()->bytes <= available_) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        available_ -= waiter->bytes;
        waiter->granted = true;
        // The timer belongs to the waiter's thread: cancel it there.
        net::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
}

std::size_t BodyBudget::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

} // namespace orvantel_helper::http

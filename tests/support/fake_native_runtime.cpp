/*
 * Stands in for the native runtime. reveal_app counts its calls, bcu_state returns the record last
 * given to set_bcu, and the other BCU operations fail as unavailable. After hold_bcu, bcu_state
 * blocks on the condition variable until release_bcu. Each blocked call raises waiting_ and
 * notifies, which is how wait_bcu_held sees that a call has reached the hold.
 */
#include "support/fake_native_runtime.hpp"

#include <chrono>

namespace orvantel_helper::testing {

Result<void, native::NativeError> FakeNativeRuntime::reveal_app() {
    std::lock_guard lock(mutex_);
    ++reveals_;
    return {};
}

native::BcuState FakeNativeRuntime::bcu_state() {
    std::unique_lock lock(mutex_);
    // When not held, the predicate is already true and the lock is never released, so the counter
    // falls back unseen; wait_bcu_held only sees calls that really block.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    --waiting_;
    // The record is read after the release, so a set_bcu made while the call was held is what the
    // caller gets.
    return bcu_;
}

Result<native::BcuState, native::NativeError> FakeNativeRuntime::bcu_install() {
    return tl::unexpected(native::NativeError::unavailable());
}

Result<void, native::NativeError> FakeNativeRuntime::bcu_reveal() {
    return tl::unexpected(native::NativeError::unavailable());
}

Result<native::NativeResponse, native::NativeError>
FakeNativeRuntime::bcu_proxy(std::string const&, std::string const&, std::optional<std::string>,
                            std::uint64_t) {
    return tl::unexpected(native::NativeError::unavailable());
}

int FakeNativeRuntime::reveal_count() const {
    std::lock_guard lock(mutex_);
    return reveals_;
}

void FakeNativeRuntime::set_bcu(native::BcuState bcu) {
    std::lock_guard lock(mutex_);
    bcu_ = std::move(bcu);
}

void FakeNativeRuntime::hold_bcu() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void FakeNativeRuntime::release_bcu() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
}

bool FakeNativeRuntime::wait_bcu_held() {
    std::unique_lock lock(mutex_);
    // Gives up after 30 seconds and then reports whether any call is waiting at that moment.
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
}

} // namespace orvantel_helper::testing

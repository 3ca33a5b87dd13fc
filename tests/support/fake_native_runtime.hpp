#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "native/native_runtime.hpp"

namespace orvantel_helper::testing {

// A native runtime whose answers the test controls: it counts reveal_app calls and answers
// bcu_state with a chosen record, optionally waiting until released, so a test can tell whether a
// handler runs these calls off the server thread. Every other operation answers like the stub.
// Thread-safe.
class FakeNativeRuntime final : public native::NativeRuntime {
public:
    native::PermissionsState permissions_state() override { return {}; }
    native::PermissionsState request_permissions() override { return {}; }
    Result<void, native::NativeError> reveal_app() override;
    native::BcuState bcu_state() override;
    Result<native::BcuState, native::NativeError> bcu_install() override;
    Result<void, native::NativeError> bcu_reveal() override;
    Result<native::NativeResponse, native::NativeError>
    bcu_proxy(std::string const&, std::string const&, std::optional<std::string>,
              std::uint64_t) override;

    int reveal_count() const;
    void set_bcu(native::BcuState bcu);
    // From now on bcu_state waits until release_bcu is called.
    void hold_bcu();
    void release_bcu();
    // Waits (up to a generous limit) until a bcu_state call is waiting; false on time-out.
    bool wait_bcu_held();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int reveals_ = 0;
    native::BcuState bcu_;
    bool hold_ = false;
    int waiting_ = 0;
};

} // namespace orvantel_helper::testing

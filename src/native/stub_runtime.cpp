/*
 * Answers the native interface when no platform framework is present. The two state queries return
 * the records it holds, under shared locks. request_permissions reports those held permissions
 * without asking. reveal_app succeeds doing nothing, and the three BCU operations always fail as
 * unavailable.
 */
#include "native/stub_runtime.hpp"

#include <mutex>

namespace orvantel_helper::native {

PermissionsState StubRuntime::permissions_state() {
    std::shared_lock lock(permissions_mutex_);
    return permissions_;
}

PermissionsState StubRuntime::request_permissions() { return permissions_state(); }

Result<void, NativeError> StubRuntime::reveal_app() { return {}; }

BcuState StubRuntime::bcu_state() {
    std::shared_lock lock(bcu_mutex_);
    return bcu_;
}

Result<BcuState, NativeError> StubRuntime::bcu_install() {
    return tl::unexpected(NativeError::unavailable());
}

Result<void, NativeError> StubRuntime::bcu_reveal() {
    return tl::unexpected(NativeError::unavailable());
}

// The request arguments are ignored.
Result<NativeResponse, NativeError> StubRuntime::bcu_proxy(std::string const&, std::string const&,
                                                           std::optional<std::string>,
                                                           std::uint64_t) {
    return tl::unexpected(NativeError::unavailable());
}

} // namespace orvantel_helper::native

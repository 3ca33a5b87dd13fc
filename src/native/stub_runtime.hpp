#pragma once

#include <shared_mutex>

#include "native/native_runtime.hpp"

namespace orvantel_helper::native {

// Answers every native operation when the framework is absent: default records, nothing done,
// and "native_runtime_unavailable" for the operations that need the nested runtime.
class StubRuntime final : public NativeRuntime {
public:
    PermissionsState permissions_state() override;
    PermissionsState request_permissions() override;
    Result<void, NativeError> reveal_app() override;
    BcuState bcu_state() override;
    Result<BcuState, NativeError> bcu_install() override;
    Result<void, NativeError> bcu_reveal() override;
    Result<NativeResponse, NativeError> bcu_proxy(std::string const& method,
                                                  std::string const& path,
                                                  std::optional<std::string> body,
                                                  std::uint64_t timeout_ms) override;

private:
    // Read-only after construction; the locks are taken for reading only.
    std::shared_mutex permissions_mutex_;
    PermissionsState permissions_;
    std::shared_mutex bcu_mutex_;
    BcuState bcu_;
};

} // namespace orvantel_helper::native

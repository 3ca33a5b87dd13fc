#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace orvantel_helper::native {

// The three permissions the desktop's computer-use machinery needs.
struct PermissionsState {
    bool accessibility = false;
    bool screen_recording = false;
    bool audio = false;

    bool operator==(PermissionsState const&) const = default;
};

inline constexpr std::string_view default_release_version = "nested-background-computer-use";

// Status record of the background computer-use runtime; one JSON form wherever it is reported.
struct BcuState {
    bool installed = false;
    bool running = false;
    bool permissions_ready = false;
    bool accessibility = false;
    bool screen_recording = false;
    std::optional<std::string> base_url;
    std::optional<std::string> app_path;
    std::optional<std::string> binary_path;
    std::string release_version{default_release_version};
    std::optional<std::string> last_error;

    bool operator==(BcuState const&) const = default;
};

// The JSON form of a BcuState: ten members, keys in ascending order, absent texts as null.
nlohmann::json to_json(BcuState const& state);

// Parses the framework's permission JSON: an object with the three boolean keys (others ignored,
// a key given twice refused) or an array of exactly three booleans. Nothing on any other shape.
std::optional<PermissionsState> parse_permissions(std::string_view text);

// Why a native operation failed. The display texts reach clients, so they are part of the API.
struct NativeError {
    enum class Kind { Unavailable, BcuUnavailable, Native };
    Kind kind = Kind::Unavailable;
    std::string message;

    static NativeError unavailable() { return {Kind::Unavailable, {}}; }
    static NativeError bcu_unavailable(std::string m) { return {Kind::BcuUnavailable, std::move(m)}; }
    static NativeError native(std::string m) { return {Kind::Native, std::move(m)}; }

    // "native_runtime_unavailable", "bcu_unavailable: {}" or "native_error: {}".
    std::string display() const;
};

// The nested runtime's answer to a forwarded request.
struct NativeResponse {
    std::uint16_t status_code = 0;
    // Compact JSON text, members in ascending key order: the runtime's JSON answer, or the
    // substitute object when the answer was not JSON. Relayed as it stands.
    std::string body;
};

// The helper's only way to the native side. Implementations are thread-safe; every operation is
// synchronous and may block, so handlers call it on the blocking pool.
class NativeRuntime {
public:
    virtual ~NativeRuntime() = default;

    virtual PermissionsState permissions_state() = 0;
    virtual PermissionsState request_permissions() = 0;
    virtual Result<void, NativeError> reveal_app() = 0;
    virtual BcuState bcu_state() = 0;
    virtual Result<BcuState, NativeError> bcu_install() = 0;
    virtual Result<void, NativeError> bcu_reveal() = 0;
    // `body`, when given, is compact JSON text (util::relay_json), sent as it stands.
    virtual Result<NativeResponse, NativeError> bcu_proxy(std::string const& method,
                                                          std::string const& path,
                                                          std::optional<std::string> body,
                                                          std::uint64_t timeout_ms) = 0;
};

} // namespace orvantel_helper::native

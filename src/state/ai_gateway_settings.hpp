#pragma once

#include <optional>
#include <string>

namespace orvantel_helper::state {

// The AI gateway configuration held in memory. The settings file keeps every member except the
// API token, which lives in its own secret file.
struct AiGatewaySettings {
    std::optional<std::string> account_id;
    std::string gateway_id = "default";
    std::optional<std::string> cloudflare_api_token;
    std::optional<std::string> byok_alias;
    std::optional<bool> last_test_ok;
    std::optional<std::string> last_test_error;
    std::optional<std::string> last_tested_at; // RFC 3339 UTC, three fractional digits

    bool operator==(AiGatewaySettings const&) const = default;
};

} // namespace orvantel_helper::state

#pragma once

#include <string>
#include <variant>

#include "state/app_state.hpp"
#include "util/result.hpp"

namespace orvantel_helper::state {

// The credentials a run would use: those of the paired cloud account, or gateway credentials from
// the settings.
struct PairedAuth {
    std::string api_base_url;
    std::string pairing_token;
};
struct GatewayAuth {
    std::string account_id;
    std::string gateway_id;
    std::string cloudflare_api_token;
};
using RunnerAuth = std::variant<PairedAuth, GatewayAuth>;

enum class RunnerAuthError { MissingAccountId, MissingToken };

// "ai_gateway_missing_account_id" or "ai_gateway_missing_token".
std::string_view error_code(RunnerAuthError error);

// Decides which credentials a run could get now; pure, no trimming.
Result<RunnerAuth, RunnerAuthError> runner_auth_for_run(AppStateSnapshot const& snapshot);

// True exactly when runner_auth_for_run succeeds.
bool runner_configured(AppStateSnapshot const& snapshot);
// The same decision from the two members it reads, for callers that hold them without a copy.
bool runner_configured(std::optional<std::string> const& pairing_token,
                       AiGatewaySettings const& ai_gateway);

} // namespace orvantel_helper::state

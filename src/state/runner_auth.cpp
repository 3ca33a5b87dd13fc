/*
 * Picks a run's credentials from a state snapshot: a non-empty pairing token wins, and otherwise
 * gateway credentials need both a non-empty account id and a non-empty API token.
 * runner_configured repeats the same tests without building the credentials.
 */
#include "state/runner_auth.hpp"

namespace orvantel_helper::state {

std::string_view error_code(RunnerAuthError error) {
    return error == RunnerAuthError::MissingAccountId ? "ai_gateway_missing_account_id"
                                                      : "ai_gateway_missing_token";
}

Result<RunnerAuth, RunnerAuthError> runner_auth_for_run(AppStateSnapshot const& snapshot) {
    if (snapshot.pairing_token && !snapshot.pairing_token->empty())
        return RunnerAuth{PairedAuth{snapshot.api_base_url, *snapshot.pairing_token}};
    auto const& gw = snapshot.ai_gateway;
    bool has_account = gw.account_id && !gw.account_id->empty();
    bool has_token = gw.cloudflare_api_token && !gw.cloudflare_api_token->empty();
    if (has_account && has_token)
        return RunnerAuth{GatewayAuth{*gw.account_id, gw.gateway_id, *gw.cloudflare_api_token}};
    // When both are missing or empty, the account id is reported first, so the caller sees
    // ai_gateway_missing_account_id.
    if (!has_account) return tl::unexpected(RunnerAuthError::MissingAccountId);
    return tl::unexpected(RunnerAuthError::MissingToken);
}

bool runner_configured(AppStateSnapshot const& snapshot) {
    return runner_configured(snapshot.pairing_token, snapshot.ai_gateway);
}

bool runner_configured(std::optional<std::string> const& pairing_token,
                       AiGatewaySettings const& gw) {
    // Must keep the same tests and order as runner_auth_for_run, or the two will disagree.
    if (pairing_token && !pairing_token->empty()) return true;
    return gw.account_id && !gw.account_id->empty() && gw.cloudflare_api_token &&
           !gw.cloudflare_api_token->empty();
}

} // namespace orvantel_helper::state

/*
 * Tests how runner_auth_for_run picks credentials from an app-state snapshot. A non-empty pairing
 * token gives PairedAuth and wins over any gateway settings. Otherwise an account id together with
 * an API token gives GatewayAuth. Anything else yields an error naming what is missing, and
 * runner_configured must agree with whether a credential would be chosen.
 */
#include <gtest/gtest.h>

#include "state/runner_auth.hpp"

namespace orvantel_helper::state {
namespace {

// Builds a snapshot with a fixed API base URL. The gateway id defaults to "default", so a test
// only overrides it when the id itself is under test.
AppStateSnapshot snap(std::optional<std::string> token, std::optional<std::string> account,
                      std::optional<std::string> api_token, std::string gateway = "default") {
    AppStateSnapshot s;
    s.pairing_token = std::move(token);
    s.api_base_url = "https://api.example";
    s.ai_gateway.account_id = std::move(account);
    s.ai_gateway.cloudflare_api_token = std::move(api_token);
    s.ai_gateway.gateway_id = std::move(gateway);
    return s;
}

TEST(RunnerAuth, ChoosesPairedThenGatewayThenNamesWhatIsMissing) {
    auto paired = runner_auth_for_run(snap("tok", std::nullopt, std::nullopt));
    ASSERT_TRUE(paired.has_value());
    auto const& p = std::get<PairedAuth>(*paired);
    EXPECT_EQ(p.pairing_token, "tok");
    EXPECT_EQ(p.api_base_url, "https://api.example");

    // An empty gateway id is still accepted and passed through unchanged.
    auto gateway = runner_auth_for_run(snap(std::nullopt, "acct", "key", ""));
    ASSERT_TRUE(gateway.has_value());
    EXPECT_EQ(std::get<GatewayAuth>(*gateway).gateway_id, "");

    // An empty pairing token counts as absent, so the gateway path is tried. It has an account but
    // no API token, so MissingToken is reported.
    EXPECT_EQ(runner_auth_for_run(snap("", "acct", std::nullopt)).error(),
              RunnerAuthError::MissingToken);
    // When neither the account nor the API token is given, the account id is the one reported
    // missing. An empty account id with a key is reported the same way.
    EXPECT_EQ(runner_auth_for_run(snap(std::nullopt, std::nullopt, std::nullopt)).error(),
              RunnerAuthError::MissingAccountId);
    EXPECT_EQ(runner_auth_for_run(snap(std::nullopt, "", "key")).error(),
              RunnerAuthError::MissingAccountId);
    // Values made only of spaces count as given, because only emptiness and absence are checked.
    EXPECT_TRUE(runner_configured(snap(std::nullopt, " ", " ")));
    EXPECT_FALSE(runner_configured(snap("", "acct", "")));
    // The copy-free form decides exactly as the full one.
    for (auto const& s : {snap("tok", std::nullopt, std::nullopt), snap("", "a", "k"),
                          snap(std::nullopt, "a", ""), snap(std::nullopt, "", "k"),
                          snap(std::nullopt, std::nullopt, "k"), snap("", std::nullopt, std::nullopt)})
        EXPECT_EQ(runner_configured(s.pairing_token, s.ai_gateway),
                  runner_auth_for_run(s).has_value());
    // These are the stable error codes that the two failures are reported under.
    EXPECT_EQ(error_code(RunnerAuthError::MissingAccountId), "ai_gateway_missing_account_id");
    EXPECT_EQ(error_code(RunnerAuthError::MissingToken), "ai_gateway_missing_token");
}

} // namespace
} // namespace orvantel_helper::state

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/ai_gateway_settings.hpp"
#include "util/result.hpp"

// The settings file, "config.toml" in the helper home. Only the "[ai_gateway]" section belongs to
// the helper; every other line is kept when the file is rewritten. The API token never goes here.
namespace orvantel_helper::settings {

// Reads the settings (never fails) and the API token from its secret file. A file that is not the
// user's own, or that others may write, reads as absent with one warning line.
state::AiGatewaySettings load();

// Writes the record's section into the file, keeping every other section and comment; the file is
// replaced atomically and keeps its mode. A file that is not valid UTF-8 is left as it is and an
// error returned, and so is a record holding a value with a control character (the line format
// cannot carry it), and so is a file that is not the user's own. The API token is never written
// here.
Result<void> save_config(state::AiGatewaySettings const& settings);

// A double-quoted TOML string with backslashes doubled and double quotes escaped.
std::string toml_string(std::string_view text);

// The only form in which the gateway settings leave the helper: the token is replaced by a flag.
struct RedactedSettings {
    bool ok = true;
    std::string provider = "cloudflare-ai-gateway";
    std::string model = "claude-sonnet-4-6";
    std::optional<std::string> account_id; // left out when absent
    std::string gateway_id;
    bool has_token = false;
    std::optional<std::string> byok_alias; // left out when absent
    std::optional<bool> last_test_ok;         // null when absent
    std::optional<std::string> last_test_error; // null when absent
    std::optional<std::string> last_tested_at;  // null when absent

    static RedactedSettings from_settings(state::AiGatewaySettings const& settings);

    // Compact JSON with the members in declared order.
    std::string to_json_text() const;
    // A generic JSON value (keys come out in ascending order), for embedding in /state.
    nlohmann::json to_json() const;
};

} // namespace orvantel_helper::settings

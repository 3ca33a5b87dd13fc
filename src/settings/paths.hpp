#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Every file location under the helper home is decided here. Paths are byte strings: a home that
// is not valid UTF-8 is carried unchanged. Each call reads the environment afresh.
namespace orvantel_helper::settings {

// ORVANTEL_HOME when set and not empty; else HOME (or, only when HOME is unset, USERPROFILE)
// joined with ".orvantel"; else the relative ".orvantel".
std::filesystem::path helper_home();

std::filesystem::path config_path();      // home / "config.toml"
std::filesystem::path secrets_dir();      // home / "secrets"
std::filesystem::path secrets_token();    // home / "secrets" / "token"
std::filesystem::path ai_gateway_token(); // home / "secrets" / "ai-gateway-token"
std::filesystem::path pi_shim_path();     // home / "pi" / "bin" / "pi"
std::filesystem::path run_logs_dir();     // home / "logs" / "runs"
std::filesystem::path run_log(std::string_view run_id);   // run_logs_dir / safe_slug(id) + ".log"
std::filesystem::path skill_markdown(std::string_view slug); // home / "skills" / safe_slug + ".md"

// Turns any text into a file-name component that cannot leave its directory: ASCII letters,
// digits, "-" and "_" are kept, every other character (a multi-byte one counts once) becomes
// "_", and the empty text becomes "_".
std::string safe_slug(std::string_view text);

} // namespace orvantel_helper::settings

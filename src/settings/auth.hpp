#pragma once

#include <optional>
#include <string>

#include "util/result.hpp"

// The two token files under "secrets": read (whole file, UTF-8, trimmed; absent when missing,
// unreadable, not UTF-8 or blank), stored atomically with mode 0600, deleted.
namespace orvantel_helper::settings {

std::optional<std::string> read_token();
Result<void> store_token(std::string const& token);

std::optional<std::string> read_ai_gateway_token();
Result<void> store_ai_gateway_token(std::string const& token);
// A missing file counts as success.
Result<void> delete_ai_gateway_token();

} // namespace orvantel_helper::settings

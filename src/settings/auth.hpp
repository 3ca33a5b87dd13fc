#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

// The two token files under "secrets": read (whole file, UTF-8, trimmed; absent when missing,
// unreadable, not UTF-8, blank or over 4 KiB), stored atomically with mode 0600, deleted. The
// directory and the files (after a link) must be the user's own and writable by no one else:
// otherwise they read as absent, one warning says why, and writes and deletes fail.
namespace orvantel_helper::settings {

std::optional<std::string> read_token();
// read_token for a server thread: made here from the kernel's caches when it holds the directory
// and the file (the usual case), else on the blocking pool; never waits for a disk here.
boost::asio::awaitable<std::optional<std::string>> read_token_without_blocking();
Result<void> store_token(std::string const& token);

std::optional<std::string> read_ai_gateway_token();
Result<void> store_ai_gateway_token(std::string const& token);
// A missing file counts as success.
Result<void> delete_ai_gateway_token();

} // namespace orvantel_helper::settings

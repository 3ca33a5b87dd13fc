#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "util/result.hpp"

// POST /pair trades a one-time code for the pairing token; GET /pair-status reports it.
namespace orvantel_helper::routes::pairing {

boost::asio::awaitable<http::Reply> pair(http::RequestContext& ctx);
// The body check of POST /pair, made before admission.
std::optional<http::Response> check_pair(http::RequestContext& ctx);
// The members of the body, as the check reads them.
inline constexpr std::string_view pair_members[] = {"otc", "device_name"};
boost::asio::awaitable<http::Reply> pair_status(http::RequestContext& ctx);

// Writes the pairing token file and then marks the state paired with the token, both under the
// settings write lock on the blocking pool, so that of two concurrent pairings the file and the
// live state always end from the same one. On a failed write the state is left unpaired.
boost::asio::awaitable<Result<void>> store_pairing(state::AppState state, std::string token);

} // namespace orvantel_helper::routes::pairing

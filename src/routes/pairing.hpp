#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"

// POST /pair trades a one-time code for the pairing token; GET /pair-status reports it.
namespace orvantel_helper::routes::pairing {

boost::asio::awaitable<http::Reply> pair(http::RequestContext& ctx);
// The body check of POST /pair, made before admission.
std::optional<http::Response> check_pair(http::RequestContext& ctx);
// The members of the body, as the check reads them.
inline constexpr std::string_view pair_members[] = {"otc", "device_name"};
boost::asio::awaitable<http::Reply> pair_status(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::pairing

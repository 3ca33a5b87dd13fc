#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/types.hpp"

// The admission column of the route table, decided from the request's credentials: the pairing
// token, the run's stream token, and the trusted sender (http::is_trusted_sender: the sender rules
// and a client of the daemon's own OS user). The only guard: handlers never look at credentials.
namespace orvantel_helper::routes {

// The token of "Authorization: Bearer <token>" (or "bearer"), without the spaces and tabs around
// it; nothing when the first Authorization field is anything else or holds a byte that is not
// printable ASCII.
std::optional<std::string_view> bearer_token(http::Request const& request);

// True when the request is admitted under `admission`. Stream tokens are read from the `token`
// query parameter and matched against the run of the `:id` capture. The pairing token is the
// state's, or while the state holds none, the token file's, read without blocking this thread.
boost::asio::awaitable<bool> admit(http::Admission admission, http::RequestContext const& ctx);

} // namespace orvantel_helper::routes

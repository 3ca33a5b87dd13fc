#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/types.hpp"
#include "native/native_runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

// The computer-use endpoints and the /v1 pass-through to the nested runtime. Every route is behind
// the request guard (the route table says so), and runs the runtime's blocking operations
// on the blocking pool, so a slow nested runtime never holds up other requests.
namespace orvantel_helper::routes::bcu {

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> install(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> reveal(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> go_to_url(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> routes_augmented(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> proxy(http::RequestContext& ctx);

// The checks made before admission: the body of POST /v1/go_to_url (422), and a proxied body,
// which must be JSON when there is one (400 "invalid_json_body"; only validated here, the handler
// parses it once admitted).
std::optional<http::Response> check_go_to_url(http::RequestContext& ctx);
std::optional<http::Response> check_proxy_body(http::RequestContext& ctx);
// The members of the POST /v1/go_to_url body, both spellings of each, as its check reads them.
inline constexpr std::string_view go_to_url_members[] = {"url", "newTab", "new_tab", "sessionID",
                                                         "session_id"};

// The body of POST /v1/go_to_url. "newTab"/"new_tab" and "sessionID"/"session_id" are two
// spellings of one member; giving both is a duplicate field.
struct GoToUrlRequest {
    std::string url;
    bool new_tab = false;
    std::optional<std::string> session_id;
};

// Reads the request from a parsed JSON body; the 422 rejection when it does not fit.
Result<GoToUrlRequest, http::Response> read_go_to_url(util::ParsedJson const& body);

// Trims Unicode white space; keeps an http:// or https:// URL as it stands; refuses (empty text)
// a bare text with inner white space; puts "https://" before any other text.
std::string normalize_url(std::string_view text);

// Appends "POST /v1/go_to_url" to an object's "routes" (or makes it the only entry) and makes it
// the only entry of "fast_routes". Values that are not objects are returned unchanged.
nlohmann::json augment_routes(nlohmann::json value);

// 503 for Unavailable and BcuUnavailable, 502 with the bare message for Native; always
// {"error":…,"ok":false}.
http::Response native_error_response(native::NativeError const& error);

// The nested runtime's answer as ours: its status (200 when outside 100..999) and JSON body. A 1xx
// cannot be a final answer and becomes 502 "bcu_invalid_status"; 204 and 304 carry no body.
http::Response relay(native::NativeResponse response);

} // namespace orvantel_helper::routes::bcu

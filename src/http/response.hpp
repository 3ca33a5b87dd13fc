#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/types.hpp"

namespace orvantel_helper::http {

// A response with no body (404, 405, preflight answers).
Response empty_response(beast_http::status status);

// A JSON body written compactly, content-type "application/json".
Response json_response(beast_http::status status, nlohmann::json const& body);
Response json_text_response(beast_http::status status, std::string body);

// A plain-text body, content-type "text/plain; charset=utf-8" (the pipeline's own rejections).
Response text_response(beast_http::status status, std::string body);

// {"error":text,"ok":false}: the failure body of the native, pairing and gateway-test endpoints.
Response error_with_ok(std::uint16_t status, std::string_view text);

// The 401 of a request its route does not admit, in the route's refusal body.
Response unauthorized(Refusal refusal);

namespace common {

// The shared error body {"error":message} with the given status.
Response error(std::uint16_t status, std::string_view message);

} // namespace common

} // namespace orvantel_helper::http

/*
 * Builds the responses that handlers and the pipeline return. Each sets the status, HTTP/1.1
 * (version 11 in Beast's numbering), a content type where there is a body, and the body text. JSON
 * bodies go through json_text_response after a compact dump.
 */
#include "http/response.hpp"

#include <boost/beast/http/field.hpp>

#include "util/json.hpp"

namespace orvantel_helper::http {

// The session writes Content-Length from the body when it sends a response, so the builders here
// set no length field of their own.
Response empty_response(beast_http::status status) { return Response{status, 11}; }

Response json_text_response(beast_http::status status, std::string body) {
    Response res{status, 11};
    res.set(beast_http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

Response json_response(beast_http::status status, nlohmann::json const& body) {
    return json_text_response(status, util::dump_compact(body));
}

Response text_response(beast_http::status status, std::string body) {
    Response res{status, 11};
    res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

Response error_with_ok(std::uint16_t status, std::string_view text) {
    return json_response(static_cast<beast_http::status>(status),
                         nlohmann::json{{"error", text}, {"ok", false}});
}

Response unauthorized(Refusal refusal) {
    // Refusal::WithOk yields {"error":"unauthorized","ok":false}, and any other refusal yields the
    // shared {"error":"unauthorized"} body.
    return refusal == Refusal::WithOk ? error_with_ok(401, "unauthorized")
                                      : common::error(401, "unauthorized");
}

namespace common {

Response error(std::uint16_t status, std::string_view message) {
    // The body holds a single member, so callers that need an ok flag use error_with_ok.
    return json_response(static_cast<beast_http::status>(status),
                         nlohmann::json{{"error", message}});
}

} // namespace common

} // namespace orvantel_helper::http

/*
 * Builds the cross-origin and private-network part of each answer. It decides which request Origin
 * is echoed back, marks the handler-set headers this step replaces, writes its own headers as raw
 * lines, and gives the fixed answer to preflight requests.
 */
#include "http/cors.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "http/response.hpp"

namespace orvantel_helper::http {

namespace {

// Beast has no field enum value for this header, so it can only be matched by name when the field
// parses as unknown.
constexpr std::string_view private_network_header = "access-control-allow-private-network";

} // namespace

std::string_view accepted_origin(Request const& request) {
    auto origin = request.find(beast_http::field::origin);
    // An absent Origin and a refused one both give the empty view, which append_layer_headers
    // takes as leaving out access-control-allow-origin.
    if (origin == request.end() || !cors_origin_accepted(origin->value())) return {};
    return origin->value();
}

bool is_layer_header(beast_http::fields::value_type const& field) {
    switch (field.name()) {
    case beast_http::field::access_control_allow_origin:
    case beast_http::field::vary:
        return true;
    case beast_http::field::unknown:
        return boost::beast::iequals(field.name_string(), private_network_header);
    default:
        return false;
    }
}

void append_layer_headers(std::string_view allowed_origin, util::LineBuilder& out) {
    if (!allowed_origin.empty()) {
        out.append("Access-Control-Allow-Origin: ");
        out.append(allowed_origin);
        out.append("\r\n");
    }
    // The two headers every response carries, as one piece.
    static constexpr std::string_view tail = "Vary: origin, access-control-request-method, "
                                             "access-control-request-headers\r\n"
                                             "access-control-allow-private-network: true\r\n";
    // The tail is appended whether or not an origin was accepted, so vary and the private-network
    // flag go out even when access-control-allow-origin does not.
    out.append(tail);
}

Response cors_preflight() {
    auto res = empty_response(beast_http::status::ok);
    res.set(beast_http::field::access_control_allow_methods, "GET,POST,DELETE,OPTIONS");
    res.set(beast_http::field::access_control_allow_headers, "authorization,content-type");
    return res;
}

} // namespace orvantel_helper::http

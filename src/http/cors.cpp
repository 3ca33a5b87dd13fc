#include "http/cors.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "util/build_settings.hpp"
#include "http/response.hpp"

namespace orvantel_helper::http {

namespace {

constexpr std::string_view private_network_header = "access-control-allow-private-network";

bool is_port(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

bool is_printable_header_text(std::string_view value) {
    for (char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool cors_origin_accepted(std::string_view origin) {
    if (origin.empty() || !is_printable_header_text(origin)) return false;
    for (auto trusted : util::web_app_origins)
        if (origin == trusted) return true;
    for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!origin.starts_with(base)) continue;
        auto rest = origin.substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && is_port(rest.substr(1))) return true;
    }
    return false;
}

std::string_view accepted_origin(Request const& request) {
    auto origin = request.find(beast_http::field::origin);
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
    out.append(tail);
}

Response cors_preflight() {
    auto res = empty_response(beast_http::status::ok);
    res.set(beast_http::field::access_control_allow_methods, "GET,POST,DELETE,OPTIONS");
    res.set(beast_http::field::access_control_allow_headers, "authorization,content-type");
    return res;
}

} // namespace orvantel_helper::http

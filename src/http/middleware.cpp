#include "http/middleware.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "app/build_settings.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace orvantel_helper::http {

namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

std::string_view first_header(Request const& request, beast_http::field field) {
    auto it = request.find(field);
    return it == request.end() ? std::string_view{} : std::string_view(it->value());
}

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
    for (auto trusted : app::web_app_origins)
        if (origin == trusted) return true;
    for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!origin.starts_with(base)) continue;
        auto rest = origin.substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && is_port(rest.substr(1))) return true;
    }
    return false;
}

void add_cors_headers(Request const& request, beast_http::fields& response) {
    auto it = request.find(beast_http::field::origin);
    if (it != request.end() && cors_origin_accepted(it->value()))
        response.set(beast_http::field::access_control_allow_origin, it->value());
    response.set(beast_http::field::vary, vary_value);
}

Response cors_preflight(Request const& request) {
    (void)request;
    auto res = empty_response(beast_http::status::ok);
    res.set(beast_http::field::access_control_allow_methods, "GET,POST,DELETE,OPTIONS");
    res.set(beast_http::field::access_control_allow_headers, "authorization,content-type");
    return res;
}

void add_private_network_header(beast_http::fields& response) {
    response.set("access-control-allow-private-network", "true");
}

std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_access(Request const& request, std::optional<boost::asio::ip::tcp::endpoint> peer,
                unsigned status, std::chrono::nanoseconds elapsed) {
    if (!log::enabled(log::Level::Info, log::root_target)) return;
    std::string_view path = target_path(request.target());
    if (path.empty()) path = "/";
    auto origin = first_header(request, beast_http::field::origin);
    bool has_origin = request.find(beast_http::field::origin) != request.end();
    if (!has_origin || !is_printable_header_text(origin)) origin = "-";
    auto method = request.method_string();
    auto took = util::format_elapsed(elapsed);
    if (peer) {
        log::write(log::Level::Info, log::root_target,
                   fmt::format("[helper] {} {} -> {:03} ({}) origin={} peer={}", method,
                               util::utf8_lossy(path), status, took, origin,
                               format_endpoint(*peer)));
    } else {
        log::write(log::Level::Info, log::root_target,
                   fmt::format("[helper] {} {} -> {:03} ({}) origin={}", method,
                               util::utf8_lossy(path), status, took, origin));
    }
}

} // namespace orvantel_helper::http

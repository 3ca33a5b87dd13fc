/*
 * Decides the cross-origin answers and writes the access log. The origin test admits the web
 * application origins and loopback origins with an optional decimal port. append_layer_headers
 * writes the CORS, vary and private-network lines straight into a LineBuilder, and is_layer_header
 * lets a head writer drop a handler's own copies of those fields so the layers' values win. No
 * function keeps state between calls.
 */
#include "http/middleware.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "util/build_settings.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "util/env.hpp"
#include "util/line_builder.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace orvantel_helper::http {

namespace {

// With no field code of its own, this name is matched as text under the unknown field code in
// is_layer_header, ignoring case.
constexpr std::string_view private_network_header = "access-control-allow-private-network";


// Any non-empty run of ASCII digits counts, and the value is not bounded, so "99999" passes.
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

void append_layer_headers(Request const& request, util::LineBuilder& out) {
    auto origin = request.find(beast_http::field::origin);
    // The origin is echoed only when accepted. A missing or refused one gets no allow-origin line,
    // but the two lines below are still written.
    if (origin != request.end() && cors_origin_accepted(origin->value())) {
        out.append("Access-Control-Allow-Origin: ");
        out.append(origin->value());
        out.append("\r\n");
    }
    // The two headers every response carries, as one piece.
    static constexpr std::string_view tail = "Vary: origin, access-control-request-method, "
                                             "access-control-request-headers\r\n"
                                             "access-control-allow-private-network: true\r\n";
    out.append(tail);
}

Response cors_preflight(Request const& request) {
    (void)request;
    auto res = empty_response(beast_http::status::ok);
    res.set(beast_http::field::access_control_allow_methods, "GET,POST,DELETE,OPTIONS");
    res.set(beast_http::field::access_control_allow_headers, "authorization,content-type");
    return res;
}

std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_access(Request const& request, std::string_view peer, unsigned status,
                std::chrono::nanoseconds elapsed) {
    if (!log::enabled(log::Level::Info, log::root_target)) return;
    // Built by hand: this line is written for every request, so it must cost little.
    util::LineBuilder line;
    auto put = [&line](std::string_view text) { line.append(text); };
    std::string_view path = target_path(request.target());
    // An empty path is logged as the root, so the line always has a path column.
    if (path.empty()) path = "/";
    auto it = request.find(beast_http::field::origin);
    std::string_view origin = it == request.end() ? std::string_view("-") : std::string_view(it->value());
    // An Origin with control or non-ASCII bytes is logged as "-" so the line stays printable.
    if (!is_printable_header_text(origin)) origin = "-";
    put("[helper] ");
    put(request.method_string());
    line.push_back(' ');
    // An invalid UTF-8 path is written in lossy form rather than as raw bytes.
    if (util::is_valid_utf8(path)) put(path);
    else put(util::utf8_lossy(path));
    put(" -> ");
    // Writes the status as exactly three digits: 404 gives 404/100%10=4, 404/10%10=0 and 404%10=4.
    char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                      static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10)};
    put(std::string_view(digits, 3));
    put(" (");
    char took[32];
    // write_elapsed returns how many of the 32 bytes it filled, which bounds the view.
    put(std::string_view(took, util::write_elapsed(elapsed, took)));
    put(") origin=");
    put(origin);
    if (!peer.empty()) {
        put(" peer=");
        put(peer);
    }
    log::write(log::Level::Info, log::root_target, line.view());
}

} // namespace orvantel_helper::http

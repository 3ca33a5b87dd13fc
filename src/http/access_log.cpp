#include "http/access_log.hpp"

#include <fmt/format.h>

#include "http/cors.hpp"
#include "util/utf8.hpp"
#include "util/line_builder.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace orvantel_helper::http {

std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_access(Request const& request, std::string_view path, std::string_view peer,
                unsigned status, std::chrono::nanoseconds elapsed) {
    if (!log::enabled(log::Level::Info, log::root_target)) return;
    // Built by hand in a buffer on the stack and written with one write(2): this line is written
    // for every request. It costs /health about 1,000 of its 8,000 instructions (callgrind);
    // fmt and Beast's serializer, for this line and the response head, cost 300 more per request.
    util::LineBuilder line;
    auto put = [&line](std::string_view text) { line.append(text); };
    if (path.empty()) path = "/";
    auto it = request.find(beast_http::field::origin);
    std::string_view origin = it == request.end() ? std::string_view("-") : std::string_view(it->value());
    if (!is_printable_header_text(origin)) origin = "-";
    put("[helper] ");
    put(request.method_string());
    line.push_back(' ');
    // Only the path and the Origin come from the client (the method is a token, the rest is the
    // helper's own): when both are clean text the line goes out without another scan.
    bool const clean = log::is_clean_text(path) && log::is_clean_text(origin);
    if (clean || util::is_valid_utf8(path)) put(path);
    else put(util::utf8_lossy(path));
    put(" -> ");
    char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                      static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10)};
    put(std::string_view(digits, 3));
    put(" (");
    char took[32];
    put(std::string_view(took, util::write_elapsed(elapsed, took)));
    put(") origin=");
    put(origin);
    if (!peer.empty()) {
        put(" peer=");
        put(peer);
    }
    if (clean) log::write_clean(log::Level::Info, log::root_target, line.view());
    else log::write(log::Level::Info, log::root_target, line.view());
}

} // namespace orvantel_helper::http

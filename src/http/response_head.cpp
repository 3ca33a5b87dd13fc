/*
 * Serialises a response's status line and headers from a ResponseHead into a LineBuilder. The
 * framing and Connection fields are dropped from the handler's fields and rewritten from the
 * head's own values. The cross-origin fields are dropped too and replaced by the layer lines.
 */
#include "http/response_head.hpp"

#include <fmt/format.h>

#include "http/cors.hpp"

namespace orvantel_helper::http {

// Written by hand into a stack buffer rather than with Beast's serializer because it runs for
// every response: about 600 of the 8,000 instructions of a /health request (callgrind).
void write_response_head(ResponseHead const& head, util::LineBuilder& out) {
    auto put = [&out](std::string_view text) { out.append(text); };
    bool const http10 = head.version < 11;
    put(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    unsigned const status = head.status;
    // Example: status 204 gives "204 ", where the trailing space separates the code from the
    // reason.
    char code[4] = {static_cast<char>('0' + status / 100 % 10),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    ' '};
    put(std::string_view(code, 4));
    std::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    // A reason text beginning with '<' is left out, so the line ends with the code and its space.
    if (!reason.starts_with('<')) put(reason);
    put("\r\n");
    if (!head.date.empty()) {
        put("Date: ");
        put(head.date);
        put("\r\n");
    }
    for (auto const& field : head.fields) {
        switch (field.name()) {
        case beast_http::field::connection:
        case beast_http::field::content_length:
        case beast_http::field::transfer_encoding:
            continue;
        default:
            break;
        }
        if (is_layer_header(field)) continue;
        put(field.name_string());
        put(": ");
        put(field.value());
        put("\r\n");
    }
    append_layer_headers(head.allowed_origin, out);
    if (head.framing == Framing::Length) {
        // 24 bytes hold any size_t in decimal, which needs at most 20 digits.
        char digits[24];
        auto end = fmt::format_to(digits, "{}", head.length);
        put("Content-Length: ");
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        put("\r\n");
    } else if (head.framing == Framing::Chunked) {
        put("Transfer-Encoding: chunked\r\n");
    }
    // HTTP/1.0 defaults to close and HTTP/1.1 to keep-alive, so Connection is written only when
    // keep_alive goes against the version's default.
    if (http10 && head.keep_alive) put("Connection: keep-alive\r\n");
    if (!http10 && !head.keep_alive) put("Connection: close\r\n");
    put("\r\n");
}

} // namespace orvantel_helper::http

/*
 * Checks write_response_head, which renders a status line and header block into a
 * util::LineBuilder from the HTTP version, status, handler fields, accepted origin, keep-alive
 * flag, framing and length. A table compares whole heads byte for byte, and a second test checks
 * where a supplied Date line goes.
 */
#include <gtest/gtest.h>

#include "http/response_head.hpp"

namespace orvantel_helper::http {
namespace {

// The layer lines every expected head carries, placed between the handler's fields and the framing
// lines.
constexpr std::string_view layer = "Vary: origin, access-control-request-method, "
                                   "access-control-request-headers\r\n"
                                   "access-control-allow-private-network: true\r\n";

// Lets table rows pass the seven values positionally; the aggregate's Date member is left out
// here, and no Date line appears in these heads.
std::string head_of(unsigned version, unsigned status, beast_http::fields const& fields,
                    std::string_view origin, bool keep_alive, Framing framing,
                    std::size_t length) {
    util::LineBuilder out;
    write_response_head({version, status, fields, origin, keep_alive, framing, length}, out);
    return std::string(out.view());
}

TEST(ResponseHead, Table) {
    beast_http::fields json;
    json.set(beast_http::field::content_type, "application/json");
    beast_http::fields none;
    // Fields the head decides itself, and the layer's own, are dropped from the handler's.
    beast_http::fields noisy;
    noisy.set(beast_http::field::content_length, "99");
    noisy.set(beast_http::field::connection, "upgrade");
    noisy.set(beast_http::field::transfer_encoding, "gzip");
    noisy.set(beast_http::field::vary, "x");
    noisy.set("Access-Control-Allow-Private-Network", "false");
    noisy.set(beast_http::field::allow, "GET,HEAD");

    struct Case {
        std::string_view name;
        unsigned version;
        unsigned status;
        // Held by reference, so the fields objects above must outlive the table; they do, as
        // locals of the same test.
        beast_http::fields const& fields;
        std::string_view origin;
        bool keep_alive;
        Framing framing;
        std::size_t length;
        std::string expected;
    };
    std::string const l(layer);
    // Expected order: status line, optional Allow-Origin, handler fields, layer lines,
    // Content-Length or Transfer-Encoding, then Connection. HTTP/1.1 writes Connection: close only
    // when not keeping alive, and HTTP/1.0 writes keep-alive only when keeping alive. A status
    // with no known reason keeps the space before an empty reason. From noisy, only Allow
    // survives.
    Case const cases[] = {
        {"200 with a length", 11, 200, json, "", true, Framing::Length, 12,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + l +
             "Content-Length: 12\r\n\r\n"},
        {"accepted origin echoed", 11, 200, none, "http://localhost:5173", true, Framing::Length,
         0,
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n" + l +
             "Content-Length: 0\r\n\r\n"},
        {"204 has no length", 11, 204, none, "", true, Framing::None, 0,
         "HTTP/1.1 204 No Content\r\n" + l + "\r\n"},
        {"304 has no length", 11, 304, none, "", true, Framing::None, 0,
         "HTTP/1.1 304 Not Modified\r\n" + l + "\r\n"},
        {"HEAD keeps the GET length", 11, 200, json, "", true, Framing::Length, 35,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + l +
             "Content-Length: 35\r\n\r\n"},
        {"relayed status with a known reason", 11, 599, json, "", true, Framing::Length, 2,
         "HTTP/1.1 599 Network Connect Timeout Error\r\nContent-Type: application/json\r\n" + l +
             "Content-Length: 2\r\n\r\n"},
        {"relayed status without a reason", 11, 418, none, "", true, Framing::Length, 0,
         "HTTP/1.1 418 \r\n" + l + "Content-Length: 0\r\n\r\n"},
        {"HTTP/1.1 closing", 11, 413, none, "", false, Framing::Length, 0,
         "HTTP/1.1 413 Payload Too Large\r\n" + l +
             "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 keep-alive", 10, 200, none, "", true, Framing::Length, 0,
         "HTTP/1.0 200 OK\r\n" + l + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.0 closing", 10, 200, none, "", false, Framing::Length, 0,
         "HTTP/1.0 200 OK\r\n" + l + "Content-Length: 0\r\n\r\n"},
        {"chunked stream", 11, 200, none, "", true, Framing::Chunked, 0,
         "HTTP/1.1 200 OK\r\n" + l + "Transfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/1.0 stream ends with the connection", 10, 200, none, "", false, Framing::None, 0,
         "HTTP/1.0 200 OK\r\n" + l + "\r\n"},
        {"handler's framing and layer fields dropped", 11, 405, noisy, "", true, Framing::Length,
         0,
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\n" + l +
             "Content-Length: 0\r\n\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(head_of(c.version, c.status, c.fields, c.origin, c.keep_alive, c.framing,
                          c.length),
                  c.expected);
    }
}

TEST(ResponseHead, TheDateFollowsTheStatusLine) {
    beast_http::fields json;
    json.set(beast_http::field::content_type, "application/json");
    util::LineBuilder out;
    // The eighth member is the Date value. It is written verbatim right after the status line and
    // before the handler's fields.
    write_response_head({11, 200, json, "", true, Framing::Length, 2,
                         "Sun, 06 Nov 1994 08:49:37 GMT"},
                        out);
    EXPECT_EQ(out.view(), "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                          "Content-Type: application/json\r\n" +
                              std::string(layer) + "Content-Length: 2\r\n\r\n");
}

} // namespace
} // namespace orvantel_helper::http

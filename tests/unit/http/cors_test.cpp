/*
 * Checks the CORS layer in three steps: which Origin values cors_origin_accepted admits, which
 * lines append_layer_headers writes for the origin accepted_origin extracts, and which response
 * fields is_layer_header counts as belonging to the layer.
 */
#include <gtest/gtest.h>

#include "http/cors.hpp"

namespace orvantel_helper::http {
namespace {

TEST(Cors, OriginTest) {
    struct Case {
        std::string_view origin;
        bool accepted;
    };
    // Only an exact form is accepted: a trailing slash, an explicit port 443, an uppercase scheme,
    // https on localhost or a loopback name followed by more host text are all refused, while http
    // loopback hosts pass with or without a digits-only port.
    Case const cases[] = {
        {"https://app.orvantel.com", true},
        {"https://orvantel.com", true},
        {"https://orvantel.com/", false},
        {"https://app.orvantel.com:443", false},
        {"http://app.orvantel.com", false},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:3000", true},
        {"http://localhost:5173", true},
        {"http://[::1]:8080", true},
        {"http://localhost:", false},
        {"http://localhost:12a", false},
        {"http://127.0.0.1.evil.com", false},
        {"http://localhost.evil.com", false},
        {"https://localhost", false},
        {"HTTP://localhost", false},
        {"http://localhost/", false},
        {"null", false},
        {"", false},
        {"http://localhost\x01", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(cors_origin_accepted(c.origin), c.accepted);
    }
}

TEST(Cors, LayerHeaders) {
    Request req{beast_http::verb::get, "/x", 11};
    req.set(beast_http::field::origin, "http://localhost:5173");
    util::LineBuilder out;
    append_layer_headers(accepted_origin(req), out);
    EXPECT_EQ(out.view(), "Access-Control-Allow-Origin: http://localhost:5173\r\n"
                   "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
                   "access-control-allow-private-network: true\r\n");

    Request foreign{beast_http::verb::get, "/x", 11};
    foreign.set(beast_http::field::origin, "https://evil.example");
    util::LineBuilder out2;
    // A refused origin becomes an empty string, and with it no Allow-Origin line is written.
    EXPECT_EQ(accepted_origin(foreign), "");
    append_layer_headers(accepted_origin(foreign), out2);
    EXPECT_EQ(out2.view().find("Access-Control-Allow-Origin"), std::string::npos);

    // Fields are judged by name alone: Vary and the private-network field count as the layer's own
    // whatever their values, and Content-Type does not.
    Response res;
    res.set("Access-Control-Allow-Private-Network", "false");
    res.set(beast_http::field::vary, "x");
    res.set(beast_http::field::content_type, "y");
    std::vector<bool> owned;
    for (auto const& field : res) owned.push_back(is_layer_header(field));
    EXPECT_EQ(owned, (std::vector<bool>{true, true, false}));
}

} // namespace
} // namespace orvantel_helper::http

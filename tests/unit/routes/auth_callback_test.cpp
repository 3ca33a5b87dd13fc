/*
 * Checks two helpers of the auth callback route: the HTML page sent back to the browser, and the
 * callback URL built from the local endpoint that a connection reached.
 */
#include "routes/auth_callback.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace orvantel_helper::routes::auth_callback {
namespace {

constexpr std::string_view prefix =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Orvantel</title></head>)"
    R"(<body style="font-family:-apple-system,system-ui,sans-serif;padding:2rem"><h1>Orvantel</h1><p>)";
constexpr std::string_view suffix = "</p></body></html>";

std::string page_body(std::string_view sentence) {
    return std::string(prefix) + std::string(sentence) + std::string(suffix);
}

TEST(CallbackPage, IsPrefixEscapedSentenceSuffix) {
    // Pins the prefix length, so an edit of the page head also shows up here and not only in the
    // body comparison.
    ASSERT_EQ(prefix.size(), 173u);
    // Only <, & and > are escaped; both kinds of quote mark pass through unchanged.
    auto res = page(403, "a<b&c>\"d'");
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res.body(), page_body("a&lt;b&amp;c&gt;\"d'"));
    // "&" is replaced first, so an entity in the text is not decoded later.
    EXPECT_EQ(page(200, "&lt;").body(), page_body("&amp;lt;"));
}

TEST(CallbackUrl, UsesTheAddressTheConnectionReached) {
    namespace ip = boost::asio::ip;
    struct Case {
        std::string address;
        unsigned short port;
        std::string url;
    };
    // Unspecified addresses become the loopback of their family, an IPv4-mapped address is written
    // as plain IPv4, and IPv6 is bracketed; the port is always written, even 80.
    std::vector<Case> const cases = {
        {"127.0.0.1", 7842, "http://127.0.0.1:7842/auth/callback"},
        {"0.0.0.0", 5000, "http://127.0.0.1:5000/auth/callback"},
        {"192.0.2.7", 80, "http://192.0.2.7:80/auth/callback"},
        {"::1", 7842, "http://[::1]:7842/auth/callback"},
        {"::", 9, "http://[::1]:9/auth/callback"},
        {"::ffff:127.0.0.1", 7842, "http://127.0.0.1:7842/auth/callback"},
        {"2001:db8::1", 443, "http://[2001:db8::1]:443/auth/callback"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(callback_url(ip::tcp::endpoint(ip::make_address(c.address), c.port)), c.url);
    }
    // A scoped link-local address keeps its zone, with the percent sign encoded as %25; only the
    // two ends are checked, so the zone text itself is left open.
    auto scoped = ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    auto url = callback_url(ip::tcp::endpoint(scoped, 1));
    EXPECT_TRUE(url.starts_with("http://[fe80::1%25")) << url;
    EXPECT_TRUE(url.ends_with("]:1/auth/callback")) << url;
}

} // namespace
} // namespace orvantel_helper::routes::auth_callback

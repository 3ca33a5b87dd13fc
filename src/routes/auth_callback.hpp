#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/types.hpp"

// The browser sign-in: POST /auth/start registers a state; GET /auth/callback completes it.
namespace orvantel_helper::routes::auth_callback {

boost::asio::awaitable<http::Reply> callback(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> start(http::RequestContext& ctx);

// The result page: a fixed prefix, the HTML-escaped message and a fixed suffix, with the given
// status and content-type "text/html; charset=utf-8".
http::Response page(std::uint16_t status, std::string_view message);

// Replaces "&", "<" and ">" with their entities (in that order); nothing else is escaped, since
// the text only ever lands in element content.
std::string escape_html(std::string_view text);

// "http://<address>:<port>/auth/callback" for the address a connection reached: IPv6 in brackets,
// 0.0.0.0 as 127.0.0.1, :: as [::1], an IPv4-mapped address as its IPv4 form.
std::string callback_url(boost::asio::ip::tcp::endpoint const& local);

} // namespace orvantel_helper::routes::auth_callback

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/types.hpp"

// The access-log line written for every request that gets an answer.
namespace orvantel_helper::http {

// Writes the access-log line for a request whose response head exists. `path` is the request
// target's path (Target::path), `peer` the connection's formatted peer address (format_endpoint,
// computed once per connection), empty when unknown.
void log_access(Request const& request, std::string_view path, std::string_view peer,
                unsigned status, std::chrono::nanoseconds elapsed);

// "a.b.c.d:port" or "[addr]:port".
std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint);

} // namespace orvantel_helper::http

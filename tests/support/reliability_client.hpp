#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

// A client for the security and fault tests that controls every byte of the request (no Host
// header unless given, any version) and may reach any address, not only 127.0.0.1.
namespace orvantel_helper::testing {

struct RawRequest {
    std::string method = "GET";
    std::string target = "/";
    Headers headers{};      // sent in this order, nothing added but Content-Length for a body
    std::string body{};
    std::string version = "HTTP/1.1";
};

std::string to_bytes(RawRequest const& request);

// Sends the request on a new connection to address:port and reads the whole answer (for an event
// stream: its head and whatever arrives within a short wait, then the connection is dropped).
HttpResult send_to(std::string const& address, std::uint16_t port, RawRequest const& request);

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

// A plain blocking socket to 127.0.0.1:port, for connections a test leaves half-way; -1 when the
// connection fails. The caller closes it.
int open_raw(std::uint16_t port);
bool send_raw(int fd, std::string_view bytes);
// Reads until `needle` has arrived, the peer closes or the time is up; what arrived.
std::string read_raw_until(int fd, std::string_view needle, std::chrono::milliseconds timeout);
// True when the peer has closed the connection (end of stream or reset) within the time.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout);

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

// One request to 127.0.0.1:port with "Host: 127.0.0.1" (and a JSON content type when there is a
// body), plus `headers`. Never throws: a connection that fails gives status 0.
HttpResult call(std::uint16_t port, std::string method, std::string target,
                std::string json_body = {}, Headers headers = {});

} // namespace orvantel_helper::testing

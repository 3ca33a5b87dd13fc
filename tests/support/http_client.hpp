#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvantel_helper::testing {

struct HttpResult {
    unsigned status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    bool has(std::string const& name) const { return headers.count(name) > 0; }
    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection to 127.0.0.1:port; the response is read whole.
HttpResult request(std::uint16_t port, std::string const& method, std::string const& target,
                   Headers const& headers = {}, std::string const& body = {});

// Sends raw bytes and reads what comes back until the server closes or the response ends.
HttpResult raw_request(std::uint16_t port, std::string const& bytes, bool head = false);

// Sends raw bytes and returns everything the server sends until it closes the connection. With
// `end_sending`, the client's side is shut down after the bytes; a half-closed client socket is no
// trusted sender (it is no longer established), so requests relying on the sender check need the
// last request to ask for `Connection: close` instead.
std::string raw_exchange(std::uint16_t port, std::string const& bytes, bool end_sending = true);

} // namespace orvantel_helper::testing

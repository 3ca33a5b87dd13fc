#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "util/result.hpp"

// The cloud pairing exchange: a one-time code is traded at the cloud API for the long-lived
// pairing token that pairs this machine with the user's account.
namespace orvantel_helper::cloud {

// The cloud's answer to a successful exchange.
struct ExchangeResult {
    std::string token;                     // never empty or blank
    std::optional<std::string> email;      // passed back to the front end
    std::optional<std::string> pairing_id; // read and not used
    bool already_paired = false;           // an absent value counts as false

    bool operator==(ExchangeResult const&) const = default;
};

// Why an exchange failed. The display text goes into log lines only, never to clients.
struct CloudError {
    enum class Kind { Network, Status, InvalidResponse };
    Kind kind = Kind::Network;
    std::uint16_t status = 0; // for Status
    std::string message;      // the client's message, the response body, or the reader's message

    static CloudError network(std::string m) { return {Kind::Network, 0, std::move(m)}; }
    static CloudError http_status(std::uint16_t code, std::string body) {
        return {Kind::Status, code, std::move(body)};
    }
    static CloudError invalid_response(std::string m) {
        return {Kind::InvalidResponse, 0, std::move(m)};
    }

    // "network error: …", "cloud returned <code>: <body>" or "invalid response: …", for a log
    // line: the message is quoted as util::quote_for_log cuts it (its first 1,024 bytes).
    std::string display() const;
};

// Time limits of one exchange; expiry is a Network error. Tests pass shorter ones.
struct ExchangeLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds whole{std::chrono::seconds(30)};
};

// The largest cloud answer read; a larger one fails the exchange as a Network error.
inline constexpr std::size_t max_exchange_response_bytes = 1024 * 1024;

// HOSTNAME when set, valid UTF-8 and not empty (untrimmed); otherwise "Orvantel on Mac".
std::string default_device_name();

// The base URL with every trailing "/" removed, followed by "/api/v1/auth/pairings/exchange".
std::string exchange_url(std::string_view api_base_url);

// The request body: {"device_name":…,"otc":…}, compact, keys in ascending order.
std::string exchange_body(std::string_view otc, std::string_view device_name);

// Parses a 2xx answer strictly: one JSON object with nothing but white space around it, "token"
// a string that holds something other than white space, "email" and "pairing_id" strings or
// null, "already_paired" a boolean or null, no known key given twice; unknown keys are ignored.
// The error is the reader's message.
Result<ExchangeResult, std::string> parse_exchange_result(std::string_view body);

// The exchange itself; blocks for up to the whole time limit, so it runs on the blocking pool.
Result<ExchangeResult, CloudError> exchange_pairing_blocking(state::AppState const& state,
                                                             std::string const& otc,
                                                             std::string const& device_name,
                                                             ExchangeLimits limits = {});

// The exchange over the state's shared cloud client and base URL, run on the blocking pool so
// that no server thread waits for the network.
boost::asio::awaitable<Result<ExchangeResult, CloudError>>
exchange_pairing(state::AppState state, std::string otc, std::string device_name,
                 ExchangeLimits limits = {});

} // namespace orvantel_helper::cloud

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http_client.hpp"

namespace orvantel_helper::testing {

// A client that follows a streamed (server-sent events) response as it arrives: it sends one
// request, reads the head, and de-chunks the body piece by piece, so a test can wait for an event
// while the stream is still open, or close the connection in the middle.
class SseClient {
public:
    SseClient(std::uint16_t port, std::string const& target, Headers const& headers = {},
              std::string const& method = "GET");

    // Reads until the body contains `needle` (true), the response ends, or the time is up.
    bool read_until(std::string_view needle,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the response ends (true) or the time is up.
    bool read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    unsigned status() const { return status_; }
    std::string header(std::string const& lower_name) const;
    std::string const& head() const { return head_; }
    // The de-chunked body received so far.
    std::string const& body() const { return body_; }
    // The last chunk arrived, or the server closed the connection.
    bool ended() const { return ended_; }
    // How long after the request was sent the body first contained `needle`; negative if never.
    std::chrono::milliseconds first_seen(std::string_view needle) const;

    void close();

private:
    bool read_some(std::chrono::milliseconds timeout);
    void parse();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::chrono::steady_clock::time_point sent_at_;
    std::string raw_;      // bytes not yet parsed
    std::string head_;
    std::string body_;
    unsigned status_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool closed_ = false;
    bool head_only_ = false;
    std::optional<std::size_t> content_length_;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

} // namespace orvantel_helper::testing

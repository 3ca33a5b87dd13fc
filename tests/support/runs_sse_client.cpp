/*
 * A blocking client that sends one request and reads the reply incrementally, for event-stream
 * tests. read_some waits with poll, appends bytes, and hands them to parse. parse splits off the
 * head, then decodes a plain or chunked body into body_. Each arrival is logged with its
 * cumulative size and time, so first_seen can tell when a given text first reached the client.
 * read_until and read_to_end loop on read_some under a deadline.
 */
#include "support/runs_sse_client.hpp"

#include <poll.h>

#include <boost/asio/write.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

SseClient::SseClient(std::uint16_t port, std::string const& target, Headers const& headers,
                     std::string const& method)
    : socket_(context_), head_only_(method == "HEAD") {
    // These are Asio's throwing overloads, so a refused connection throws from the constructor.
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto const& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "\r\n";
    // The send time is the reference point for first_seen.
    sent_at_ = Clock::now();
    net::write(socket_, net::buffer(raw));
}

bool SseClient::read_some(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    // poll bounds the wait, so the blocking read_some below runs only when data or a close is
    // pending.
    int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char chunk[8192];
    boost::system::error_code ec;
    auto n = socket_.read_some(net::buffer(chunk), ec);
    // End of stream or an error marks the reply as ended, whatever was announced.
    if (ec || n == 0) {
        closed_ = true;
        ended_ = true;
        return false;
    }
    raw_.append(chunk, n);
    parse();
    return true;
}

void SseClient::parse() {
    if (!head_done_) {
        auto end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head_ = raw_.substr(0, end + 4);
        raw_.erase(0, end + 4);
        head_done_ = true;
        auto space = head_.find(' ');
        // The status is the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
        status_ = static_cast<unsigned>(std::stoul(head_.substr(space + 1, 3)));
        chunked_ = header("transfer-encoding") == "chunked";
        if (auto length = header("content-length"); !length.empty())
            content_length_ = std::stoul(length);
        // A HEAD answer or Content-Length 0 has no body to wait for.
        if (head_only_ || content_length_ == 0) ended_ = true;
    }
    if (!chunked_) {
        if (!raw_.empty()) {
            body_ += raw_;
            // Each arrival records the body's cumulative size and the time, for first_seen.
            arrivals_.emplace_back(body_.size(), Clock::now());
        }
        raw_.clear();
        if (content_length_ && body_.size() >= *content_length_) ended_ = true;
        return;
    }
    while (!ended_) {
        auto line_end = raw_.find("\r\n");
        if (line_end == std::string::npos) return;
        // The size line is hexadecimal, so "1a" means 26 bytes.
        auto size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        if (size == 0) {
            ended_ = true;
            return;
        }
        // The chunk is taken only once it has fully arrived with its trailing CRLF.
        // "5\r\nhello\r\n" needs 1+2+5+2 = 10 bytes.
        if (raw_.size() < line_end + 2 + size + 2) return;
        body_ += raw_.substr(line_end + 2, size);
        arrivals_.emplace_back(body_.size(), Clock::now());
        raw_.erase(0, line_end + 2 + size + 2);
    }
}

bool SseClient::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (body_.find(needle) == std::string::npos) {
        if (ended_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // The result is ignored; the loop checks the needle, the end and the deadline again.
        read_some(left);
    }
    return true;
}

bool SseClient::read_to_end(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        read_some(left);
    }
    return true;
}

std::string SseClient::header(std::string const& lower_name) const {
    // Starts after the status line; the condition stops at the empty line that closes the head.
    std::size_t pos = head_.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head_.size()) {
        auto next = head_.find("\r\n", pos + 2);
        auto line = head_.substr(pos + 2, next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == lower_name) {
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                return value;
            }
        }
        pos = next;
    }
    return {};
}

std::chrono::milliseconds SseClient::first_seen(std::string_view needle) const {
    auto at = body_.find(needle);
    if (at == std::string::npos) return std::chrono::milliseconds(-1);
    // The first arrival whose cumulative size covers the needle's end counts. With the needle at
    // 10 and 5 long, that is the first size of at least 15.
    for (auto const& [size, when] : arrivals_)
        if (size >= at + needle.size())
            return std::chrono::duration_cast<std::chrono::milliseconds>(when - sent_at_);
    return std::chrono::milliseconds(-1);
}

void SseClient::close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // closed_ makes later read_some calls return false at once.
    closed_ = true;
}

} // namespace orvantel_helper::testing

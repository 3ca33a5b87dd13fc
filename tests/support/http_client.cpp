#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {

// With head set, the parser expects no body, so a HEAD answer's Content-Length does not make it
// wait for bytes that never come. The body limit is lifted so large answers parse whole.
HttpResult read_response(tcp::socket& socket, bool head) {
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    HttpResult result;
    // A failure before the head is complete gives status 0 and nothing else. A failure after it,
    // such as the server closing mid-body, still returns the status, the headers and whatever body
    // was parsed.
    if (ec && !parser.is_header_done()) return result;
    auto const& res = parser.get();
    result.status = res.result_int();
    for (auto const& field : res) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.headers.emplace(name, std::string(field.value()));
    }
    result.body = res.body();
    return result;
}

} // namespace

HttpResult request(std::uint16_t port, std::string const& method, std::string const& target,
                   Headers const& headers, std::string const& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool has_length = false;
    for (auto const& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
        // Only these two spellings count as the caller's own length; when one is present, no
        // second Content-Length is added.
        if (name == "Content-Length" || name == "content-length") has_length = true;
    }
    if (!body.empty() && !has_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close is always sent, so the server ends the connection after one answer.
    raw += "Connection: close\r\n\r\n" + body;
    return raw_request(port, raw, method == "HEAD");
}

HttpResult raw_request(std::uint16_t port, std::string const& bytes, bool head) {
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(socket, net::buffer(bytes));
    return read_response(socket, head);
}

std::string raw_exchange(std::uint16_t port, std::string const& bytes, bool end_sending) {
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    net::write(socket, net::buffer(bytes), ec); // the server may refuse before reading it all
    if (end_sending) socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char chunk[4096];
    for (;;) {
        // Reads until any error, normally end of file when the server closes; bytes delivered
        // together with the error are kept.
        auto n = socket.read_some(net::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

} // namespace orvantel_helper::testing

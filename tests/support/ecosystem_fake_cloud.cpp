/*
 * Runs a small HTTP server on a kernel-chosen loopback port, on its own thread. The constructor
 * binds, reads the port back and starts serve. serve accepts a connection, copies the handler
 * under the mutex, records the parsed request and writes the handler's answer as JSON, closing
 * afterwards. The destructor clears the handler under the mutex and opens one connection of its
 * own; that connection wakes the blocked accept, and the loop then ends.
 */
#include "support/ecosystem_fake_cloud.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

EcosystemFakeCloud::EcosystemFakeCloud(Handler answer)
    : answer_(std::move(answer)),
      acceptor_(context_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

EcosystemFakeCloud::~EcosystemFakeCloud() {
    // Closing the acceptor from here races with a blocking accept; a connection wakes it instead.
    {
        std::lock_guard lock(mutex_);
        answer_ = nullptr;
    }
    boost::system::error_code ec;
    tcp::socket wake(context_);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

std::vector<EcosystemFakeCloud::Request> EcosystemFakeCloud::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void EcosystemFakeCloud::serve() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(context_);
        acceptor_.accept(socket, ec);
        Handler answer;
        {
            std::lock_guard lock(mutex_);
            answer = answer_;
        }
        // The handler is checked before the accept error, so the wake-up connection, or any accept
        // failure after shutdown began, ends the loop rather than being retried.
        if (!answer) return;
        if (ec) continue;
        boost::beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        bhttp::read(socket, buffer, req, ec);
        if (ec) continue;
        Request recorded{std::string(req.method_string()), std::string(req.target()), req.body()};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(recorded);
        }
        auto reply = answer(recorded);
        // The handler's status number is cast to a status as it stands; 11 means HTTP/1.1.
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = reply.body;
        res.keep_alive(false);
        res.prepare_payload();
        bhttp::write(socket, res, ec);
    }
}

} // namespace orvantel_helper::testing

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvantel_helper::testing {

// The cloud API's pairing exchange on 127.0.0.1:0, on its own thread: every request is recorded
// and answered by `answer` (status and JSON text), one request per connection.
class EcosystemFakeCloud {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };
    struct Answer {
        unsigned status = 200;
        std::string body;
    };
    using Handler = std::function<Answer(Request const&)>;

    explicit EcosystemFakeCloud(Handler answer);
    ~EcosystemFakeCloud();
    EcosystemFakeCloud(EcosystemFakeCloud const&) = delete;
    EcosystemFakeCloud& operator=(EcosystemFakeCloud const&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests();

private:
    void serve();

    Handler answer_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace orvantel_helper::testing

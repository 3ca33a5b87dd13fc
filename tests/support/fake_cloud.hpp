#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orvantel_helper::testing {

// One scripted answer of the fake cloud.
struct CloudReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0}; // waited before the answer is written
    bool close_without_answer = false;  // drop the connection instead of answering
};

// One request the fake cloud received.
struct CloudRequest {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A real HTTP/1.1 server on 127.0.0.1:0, on its own thread, standing in for the cloud API. It
// answers each request with the next scripted reply (500 "unscripted" once the script is used up)
// and records what it received. Every answer closes its connection.
class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(FakeCloud const&) = delete;
    FakeCloud& operator=(FakeCloud const&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;

    void script(CloudReply reply);
    std::vector<CloudRequest> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    friend struct Impl;

    std::optional<CloudReply> next_reply();
    void record(CloudRequest request);

    mutable std::mutex mutex_;
    std::deque<CloudReply> script_;
    std::vector<CloudRequest> requests_;
    boost::asio::io_context context_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

} // namespace orvantel_helper::testing

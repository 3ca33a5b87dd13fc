#include "support/fake_cloud.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

} // namespace

struct FakeCloud::Impl {
    static net::awaitable<void> serve_one(FakeCloud* cloud, tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
        if (ec) co_return;
        auto const& req = parser.get();
        CloudRequest recorded;
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        for (auto const& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            recorded.headers.emplace(std::move(name), std::string(field.value()));
        }
        recorded.body = req.body();
        cloud->record(std::move(recorded));

        auto reply = cloud->next_reply().value_or(
            CloudReply{500, "unscripted", "text/plain", std::chrono::milliseconds(0), false});
        if (reply.delay.count() > 0) {
            net::steady_timer timer(socket.get_executor());
            timer.expires_after(reply.delay);
            co_await timer.async_wait(use_tuple);
        }
        boost::system::error_code ignored;
        if (reply.close_without_answer) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
        if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
        res.set(bhttp::field::connection, "close");
        res.body() = std::move(reply.body);
        res.prepare_payload();
        co_await bhttp::async_write(socket, res, use_tuple);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    static net::awaitable<void> accept_loop(FakeCloud* cloud, tcp::acceptor acceptor) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (ec == net::error::operation_aborted) co_return;
                continue;
            }
            net::co_spawn(acceptor.get_executor(), serve_one(cloud, std::move(socket)),
                          net::detached);
        }
    }
};

FakeCloud::FakeCloud() {
    tcp::acceptor acceptor(context_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(context_, Impl::accept_loop(this, std::move(acceptor)), net::detached);
    thread_ = std::thread([this] { context_.run(); });
}

FakeCloud::~FakeCloud() {
    context_.stop();
    thread_.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::script(CloudReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

std::optional<CloudReply> FakeCloud::next_reply() {
    std::lock_guard lock(mutex_);
    if (script_.empty()) return std::nullopt;
    auto reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void FakeCloud::record(CloudRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<CloudRequest> FakeCloud::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeCloud::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

} // namespace orvantel_helper::testing

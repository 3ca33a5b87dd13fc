#include "support/fake_cloud.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "util/log.hpp"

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

CloudScopedEnv::CloudScopedEnv(char const* name, std::optional<std::string> value) : name_(name) {
    if (char const* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

CloudScopedEnv::~CloudScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

CloudTempHome::CloudTempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvantel-pairing-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    env_.emplace("ORVANTEL_HOME", path_.string());
}

CloudTempHome::~CloudTempHome() {
    env_.reset();
    std::error_code ec;
    // Restore write access first: a test may have made a directory read-only.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Result<void, native::NativeError> CloudTestRuntime::reveal_app() {
    std::lock_guard lock(mutex_);
    ++reveals_;
    return {};
}

native::BcuState CloudTestRuntime::bcu_state() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    --waiting_;
    return bcu_;
}

Result<native::BcuState, native::NativeError> CloudTestRuntime::bcu_install() {
    return tl::unexpected(native::NativeError::unavailable());
}

Result<void, native::NativeError> CloudTestRuntime::bcu_reveal() {
    return tl::unexpected(native::NativeError::unavailable());
}

Result<native::NativeResponse, native::NativeError>
CloudTestRuntime::bcu_proxy(std::string const&, std::string const&, std::optional<nlohmann::json>,
                            std::uint64_t) {
    return tl::unexpected(native::NativeError::unavailable());
}

int CloudTestRuntime::reveal_count() const {
    std::lock_guard lock(mutex_);
    return reveals_;
}

void CloudTestRuntime::set_bcu(native::BcuState bcu) {
    std::lock_guard lock(mutex_);
    bcu_ = std::move(bcu);
}

void CloudTestRuntime::hold_bcu() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void CloudTestRuntime::release_bcu() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
}

bool CloudTestRuntime::wait_bcu_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
}

state::AppState cloud_test_state(std::shared_ptr<CloudTestRuntime> runtime) {
    return state::AppState::with_runtime(std::move(runtime));
}

CloudLogCapture::CloudLogCapture() {
    log::uninstall_for_test();
    log::install(log::Config{{{"", log::Level::Info}}, false, false});
    ::testing::internal::CaptureStderr();
    capturing_ = true;
}

CloudLogCapture::~CloudLogCapture() { finish(); }

std::string CloudLogCapture::finish() {
    if (capturing_) {
        capturing_ = false;
        text_ = ::testing::internal::GetCapturedStderr();
        log::uninstall_for_test();
    }
    return text_;
}

std::optional<std::string> cloud_read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace orvantel_helper::testing

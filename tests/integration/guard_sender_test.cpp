// The request guard behind a real listener: headers as the HTTP parser delivers them and the peer
// address of a real connection.
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/temp_home.hpp"

#include "http/response.hpp"
#include "routes/admission.hpp"
#include "http/router.hpp"
#include "http/listener.hpp"
#include "settings/auth.hpp"
#include "util/socket_owner.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::settings {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

boost::asio::awaitable<http::Reply> guarded(http::RequestContext&) {
    co_return http::json_text_response(http::beast_http::status::ok, R"({"ok":true})");
}

constexpr http::Route guarded_routes[] = {
    {http::beast_http::verb::get, "/guarded", guarded, http::BodyPolicy::None, nullptr,
     http::Admission::Guard, http::Refusal::Plain, "guarded"},
};

// The real server with a single route behind the request guard, on 127.0.0.1:0 on its own thread.
class GuardServer {
public:
    explicit GuardServer(state::AppState state) : state_(std::move(state)) {
        std::promise<std::uint16_t> listening;
        auto bound = listening.get_future();
        http::ServeOptions options{
            "127.0.0.1:0", {guarded_routes, routes::admit}, {},
            [&listening](tcp::endpoint ep) { listening.set_value(ep.port()); }};
        net::co_spawn(context_, http::serve(state_, std::move(options)),
                      [](std::exception_ptr, Error) {});
        thread_ = std::thread([this] { context_.run(); });
        port_ = bound.get();
    }
    ~GuardServer() {
        context_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    state::AppState state_;
    net::io_context context_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// The status code of the answer to raw request bytes sent from the given local address.
unsigned status_from(char const* source, std::uint16_t port, std::string const& bytes) {
    net::io_context context;
    tcp::socket socket(context);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(socket, net::buffer(bytes));
    std::string reply;
    boost::system::error_code ec;
    char chunk[1024];
    while (!ec) reply.append(chunk, socket.read_some(net::buffer(chunk), ec));
    if (!reply.starts_with("HTTP/1.1 ")) return 0;
    return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

class GuardSender : public ::testing::Test {
protected:
    testing::TempHome home_;
    state::AppState state_ = testing::stub_state();
    GuardServer server_{state_};

    unsigned status(std::string const& head_lines) {
        return testing::raw_request(server_.port(), "GET /guarded HTTP/1.1\r\n" + head_lines +
                                                        "Connection: close\r\n\r\n")
            .status;
    }
};

TEST_F(GuardSender, LocalProgramsAndLoopbackPagesPassRebindingAndForeignPagesDoNot) {
    // A loopback page is the user's own only on a port the user alone serves: this server's own
    // port is one; a port where nothing listens is nobody's.
    auto const own_port = std::to_string(server_.port());
    auto const no_one = std::to_string(testing::unused_port());
    // Without an owner lookup (the portable build) the listener test falls back to rule 1.
    unsigned const nobodys_page = util::owner_check_active() ? 401 : 200;
    struct Case {
        char const* name;
        std::string head;
        unsigned expected;
    } const cases[] = {
        {"no Host at all", "", 200},
        {"Host 127.0.0.1", "Host: 127.0.0.1\r\n", 200},
        {"Host localhost with port", "Host: localhost:7842\r\n", 200},
        {"Host [::1] with port", "Host: [::1]:7842\r\n", 200},
        // A Host that is not a local name never reaches a route: misdirected.
        {"DNS-rebinding Host", "Host: evil.example:7842\r\n", 421},
        {"foreign Origin", "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n", 401},
        {"foreign Origin, header name in lower case",
         "host: 127.0.0.1\r\norigin: https://evil.example\r\n", 401},
        {"loopback Origin of the user's port",
         "Host: 127.0.0.1:7842\r\nOrigin: http://localhost:" + own_port + "\r\n", 200},
        {"loopback Origin where nothing listens",
         "Host: 127.0.0.1:7842\r\nOrigin: http://localhost:" + no_one + "\r\n", nobodys_page},
        {"first of two Origins counts",
         "Origin: http://127.0.0.1:" + own_port + "\r\nOrigin: https://evil.example\r\n", 200},
        {"same-site page of the user's port",
         "Sec-Fetch-Site: same-site\r\nReferer: http://[::1]:" + own_port + "/app\r\n", 200},
        {"same-site page where nothing listens",
         "Sec-Fetch-Site: same-site\r\nReferer: http://[::1]:" + no_one + "/app\r\n", nobodys_page},
        {"null Origin", "Origin: null\r\n", 401},
        {"Host with bytes outside ASCII", "Host: local\xC3\xA9host\r\n", 421},
        {"Origin with bytes outside ASCII", "Origin: http://localhost\xFF\r\n", 401},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(c.head), c.expected);
    }
    // The server survived all of it.
    EXPECT_EQ(status("Host: 127.0.0.1\r\n"), 200u);
}

TEST_F(GuardSender, HttpOneZeroWithoutHostIsALocalProgram) {
    auto reply = testing::raw_request(server_.port(), "GET /guarded HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.status, 200u);
}

TEST_F(GuardSender, APeerAnywhereInTheLoopbackRangeCounts) {
    auto from_127_5_5_5 = [&](std::string const& host) {
        return status_from("127.5.5.5", server_.port(),
                           "GET /guarded HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\n\r\n");
    };
    EXPECT_EQ(from_127_5_5_5("localhost"), 200u);
    EXPECT_EQ(from_127_5_5_5("127.5.5.5:7842"), 200u);
    EXPECT_EQ(from_127_5_5_5("evil.example"), 421u);
}

TEST_F(GuardSender, ThePairingTokenAdmitsWhatTheSenderCheckRefuses) {
    std::string const rebound = "Host: 127.0.0.1:7842\r\nOrigin: http://evil.example:7842\r\n";
    EXPECT_EQ(status(rebound + "Authorization: Bearer file-token\r\n"), 401u);
    // Unpaired state: the token file on disk is honoured.
    ASSERT_TRUE(store_token("file-token"));
    EXPECT_EQ(status(rebound + "Authorization: Bearer file-token\r\n"), 200u);
    EXPECT_EQ(status(rebound + "authorization: bearer file-token\r\n"), 200u);
    EXPECT_EQ(status(rebound + "Authorization: Bearer file-tokeN\r\n"), 401u);
    // Once paired, the state's token is the one that counts.
    state_.set_pairing("state-token");
    EXPECT_EQ(status(rebound + "Authorization: Bearer state-token\r\n"), 200u);
    EXPECT_EQ(status(rebound + "Authorization: Bearer file-token\r\n"), 401u);
}

} // namespace
} // namespace orvantel_helper::settings

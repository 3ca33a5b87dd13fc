// The whole request pipeline fed raw bytes: the real server, route table and handlers with the
// stub runtime, over a loopback connection. Each input is written as it stands (one or more
// requests, malformed or not), the sending side is closed, and everything the server answers is
// read until it closes. Findings: a sanitizer report, a handler that throws (answered with the
// bare 500 the session sends then), a connection the server never closes, or a server that stops
// accepting.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "native/stub_runtime.hpp"
#include "routes/table.hpp"
#include "settings/auth.hpp"

namespace {

using namespace orvantel_helper;

// A server answers every request well within this; longer means it hangs.
constexpr int answer_timeout_ms = 15000;

class Server {
public:
    Server() {
        auto const& home = fuzz::temp_home();
        // The cloud exchange goes to a port where nothing listens, so it fails at once.
        ::setenv("ORVANTEL_API_URL", "http://127.0.0.1:1", 1);
        for (char const* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                  "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(proxy);
        // A run log to read, under an id the seeds use.
        std::filesystem::create_directories(home / "logs" / "runs");
        std::FILE* log = std::fopen((home / "logs" / "runs" / "run-fuzz.log").c_str(), "w");
        if (log != nullptr) {
            std::fputs("first line\nsecond line \xff\xfe\n", log);
            std::fclose(log);
        }

        state_.emplace(state::AppState::with_runtime(std::make_shared<native::StubRuntime>()));
        std::promise<std::uint16_t> listening;
        auto bound = listening.get_future();
        http::ServeOptions options{"127.0.0.1:0", routes::table(), {},
                                   [&listening](boost::asio::ip::tcp::endpoint ep) {
                                       listening.set_value(ep.port());
                                   }};
        boost::asio::co_spawn(context_, http::serve(*state_, std::move(options)),
                              [](std::exception_ptr, Error) {
                                  fuzz::check(false, "the server stopped serving");
                              });
        thread_ = std::thread([this] { context_.run(); });
        port_ = bound.get();
    }

    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context context_;
    std::optional<state::AppState> state_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::check(fd >= 0, "socket()");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz::check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
                "the server no longer accepts connections");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Writes the input while reading whatever comes back (the server may answer, or refuse, before
// it has read everything), then half-closes and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view input) {
    int fd = connect_to(port);
    std::string out;
    bool sent_all = input.empty();
    if (sent_all) ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms);
    char buffer[16384];
    for (;;) {
        pollfd pfd{fd, static_cast<short>(POLLIN | (sent_all ? 0 : POLLOUT)), 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        fuzz::check(left.count() > 0, "the server neither answered nor closed the connection");
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        if (pfd.revents & POLLOUT) {
            auto n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || input.empty()) {
                sent_all = true;
                ::shutdown(fd, SHUT_WR);
            }
        }
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// A handler that threw is answered by the session with a bare 500; every 500 a handler means to
// send carries a JSON body.
void check_no_bare_500(std::string_view answer) {
    for (auto at = answer.find(" 500 "); at != std::string_view::npos;
         at = answer.find(" 500 ", at + 1)) {
        auto line_start = answer.rfind('\n', at);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        if (answer.substr(line_start, 5) != "HTTP/") continue;
        auto head_end = answer.find("\r\n\r\n", at);
        auto head = answer.substr(at, head_end == std::string_view::npos ? answer.npos
                                                                           : head_end - at);
        fuzz::check(head.find("content-type") != std::string_view::npos ||
                        head.find("Content-Type") != std::string_view::npos,
                    "a handler threw (bare 500 answer)");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Never destroyed: the server thread runs until the process exits.
    static Server* server = new Server;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto answer = exchange(server->port(), input);
    check_no_bare_500(answer);
    if (!answer.empty())
        fuzz::check(answer.starts_with("HTTP/1."), "the answer does not start with a status line");
    return 0;
}

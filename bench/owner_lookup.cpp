// The cost of the client's OS user lookup (util/socket_owner.cpp), two ways:
//  1. the lookup itself, timed directly on a connection of this process's own (LOOKUPS calls);
//  2. against a running helper, a new connection per request: GET /ai-gateway/settings admitted
//     by the pairing token (no lookup) against the same request from a trusted sender (one lookup
//     per connection), alternating batches of BATCH connections for ROUNDS rounds. Per connection:
//     the client's wall time and the helper's CPU (user + system, /proc/PID/stat).
// Loopback only; bounded by its counts.
//
//   owner_lookup PORT PID TOKEN ROUNDS BATCH LOOKUPS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/socket_owner.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
namespace net = boost::asio;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// One request on a new connection; false when the answer is not 200.
bool one(int port, std::string const& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.data(), request.size(), 0);
    char buffer[4096];
    std::string got;
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 200");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PORT PID TOKEN ROUNDS BATCH LOOKUPS\n", argv[0]);
        return 2;
    }
    int const port = std::atoi(argv[1]);
    int const pid = std::atoi(argv[2]);
    std::string const token = argv[3];
    int const rounds = std::atoi(argv[4]);
    int const batch = std::atoi(argv[5]);
    int const lookups = std::atoi(argv[6]);

    // 1. The lookup alone, on a connection of our own to the helper.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
        net::ip::tcp::endpoint src(net::ip::address_v4(ntohl(mine.sin_addr.s_addr)), ntohs(mine.sin_port));
        net::ip::tcp::endpoint dst(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        std::vector<double> per_call;
        for (int r = 0; r < 5; ++r) {
            auto t0 = clock_type::now();
            for (int i = 0; i < lookups; ++i)
                if (!orvantel_helper::util::connected_socket_owner(src, dst)) return 1;
            per_call.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() /
                               lookups);
        }
        ::close(fd);
        std::printf("lookup alone: %.2f µs per call (median of 5 x %d)\n", median(per_call), lookups);
    }

    // 2. A new connection per request, token (no lookup) against trusted sender (one lookup).
    std::string const with_token = "GET /ai-gateway/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    std::string const trusted = "GET /ai-gateway/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    std::vector<double> wall[2], cpu[2], wall_diff, cpu_diff;
    double const tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int r = 0; r < rounds; ++r) {
        double w[2], c[2];
        for (int k = 0; k < 2; ++k) {
            int const which = (r % 2 == 0) ? k : 1 - k;
            auto const& request = which == 0 ? with_token : trusted;
            long before = cpu_ticks(pid);
            auto t0 = clock_type::now();
            for (int i = 0; i < batch; ++i)
                if (!one(port, request)) {
                    std::fprintf(stderr, "a request was not answered 200\n");
                    return 1;
                }
            w[which] = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / batch;
            c[which] = static_cast<double>(cpu_ticks(pid) - before) * tick_us / batch;
            wall[which].push_back(w[which]);
            cpu[which].push_back(c[which]);
        }
        wall_diff.push_back(w[1] - w[0]);
        cpu_diff.push_back(c[1] - c[0]);
    }
    std::printf("new connection + GET /ai-gateway/settings, %d rounds x %d connections:\n", rounds, batch);
    std::printf("  pairing token (no lookup):  %.1f µs wall, %.1f µs helper CPU per connection\n",
                median(wall[0]), median(cpu[0]));
    std::printf("  trusted sender (1 lookup):  %.1f µs wall, %.1f µs helper CPU per connection\n",
                median(wall[1]), median(cpu[1]));
    std::printf("  difference (paired median): %+.1f µs wall, %+.1f µs helper CPU per connection\n",
                median(wall_diff), median(cpu_diff));
    return 0;
}

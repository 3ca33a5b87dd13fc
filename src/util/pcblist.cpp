#include "util/pcblist.hpp"

#include <cstring>

namespace orvantel_helper::util::pcblist {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The blob is the kernel's native byte order, as are the lengths, states and uid in it; ports
// are in network byte order.
template <class T> T read_native(unsigned char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint16_t read_port(unsigned char const* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

net::ip::address read_address(unsigned char const* at, bool v4) {
    if (v4) {
        net::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), at + 12, bytes.size());
        return net::ip::address_v4(bytes);
    }
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), at, bytes.size());
    return net::ip::address_v6(bytes);
}

bool is_trailer(unsigned char const* at, std::size_t left) {
    return left == xinpgen_size && read_native<std::uint32_t>(at) == xinpgen_size;
}

} // namespace

Result<std::vector<TcpSocket>, ParseError> parse(std::span<unsigned char const> blob) {
    if (blob.size() < 2 * xinpgen_size) return tl::unexpected(ParseError::Truncated);
    if (read_native<std::uint32_t>(blob.data()) != xinpgen_size)
        return tl::unexpected(ParseError::BadHeader);
    std::vector<TcpSocket> out;
    auto const* at = blob.data() + xinpgen_size;
    auto left = blob.size() - xinpgen_size;
    // Each record says how long it is; records longer than today's 472 bytes keep the fields
    // read at the same offsets, so the reader steps by that length rather than by a constant.
    while (left > xinpgen_size) {
        auto const length = read_native<std::uint32_t>(at);
        if (length < min_record_size) return tl::unexpected(ParseError::BadRecord);
        if (length > left - xinpgen_size) return tl::unexpected(ParseError::Truncated);
        auto const vflag = at[vflag_at];
        // A socket flagged IPv4 alone holds IPv4 addresses in the last four bytes; an IPv6 one
        // (dual-stack included) holds the whole sixteen.
        bool const v4 = (vflag & inp_ipv4) != 0 && (vflag & inp_ipv6) == 0;
        TcpSocket socket;
        socket.local = plain_endpoint({read_address(at + local_address_at, v4),
                                       read_port(at + local_port_at)});
        socket.foreign = plain_endpoint({read_address(at + foreign_address_at, v4),
                                         read_port(at + foreign_port_at)});
        socket.vflag = vflag;
        socket.state = read_native<std::int32_t>(at + t_state_at);
        socket.uid = static_cast<uid_t>(read_native<std::uint32_t>(at + so_uid_at));
        out.push_back(socket);
        at += length;
        left -= length;
    }
    if (!is_trailer(at, left)) return tl::unexpected(ParseError::MissingTrailer);
    return out;
}

tcp::endpoint plain_endpoint(tcp::endpoint const& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()), endpoint.port()};
    return endpoint;
}

std::optional<TcpSocket> find_connected(std::span<TcpSocket const> sockets,
                                        tcp::endpoint const& local, tcp::endpoint const& foreign) {
    auto const l = plain_endpoint(local);
    auto const f = plain_endpoint(foreign);
    for (auto const& socket : sockets)
        if (socket.state != tcps_listen && socket.local == l && socket.foreign == f) return socket;
    return std::nullopt;
}

namespace {

bool takes_family(TcpSocket const& socket, bool v4) {
    if (v4) return (socket.vflag & inp_ipv4) != 0;
    return (socket.vflag & inp_ipv6) != 0;
}

} // namespace

std::optional<TcpSocket> find_listener(std::span<TcpSocket const> sockets,
                                       tcp::endpoint const& local) {
    auto const l = plain_endpoint(local);
    bool const v4 = l.address().is_v4();
    std::optional<TcpSocket> wildcard;
    for (auto const& socket : sockets) {
        if (socket.state != tcps_listen || socket.local.port() != l.port()) continue;
        if (!takes_family(socket, v4)) continue;
        // The kernel hands a connection to the listener bound to its exact address before one
        // bound to the wildcard.
        if (socket.local.address() == l.address()) return socket;
        if (socket.local.address().is_unspecified() && !wildcard) wildcard = socket;
    }
    return wildcard;
}

std::vector<TcpSocket> listeners_on_port(std::span<TcpSocket const> sockets, std::uint16_t port) {
    std::vector<TcpSocket> out;
    for (auto const& socket : sockets) {
        if (socket.state != tcps_listen || socket.local.port() != port) continue;
        auto const& address = socket.local.address();
        if (address.is_loopback() || address.is_unspecified()) out.push_back(socket);
    }
    return out;
}

} // namespace orvantel_helper::util::pcblist

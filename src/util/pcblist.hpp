#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.hpp"

// A reader of Darwin's list of every TCP socket, the blob that sysctl "net.inet.tcp.pcblist64"
// returns: a 24-byte `struct xinpgen` header, one `struct xtcpcb64` record per socket (each
// starting with its own length), and a 24-byte `xinpgen` trailer. Fields are read by offset from
// the kernel's published layout (LP64, pack(4)), so the reader is plain portable code that the
// tests feed with hand-built blobs on any system; on Darwin, util/socket_owner.cpp checks these
// offsets against the SDK's structs at compile time. Pure functions, safe from any thread.
namespace orvantel_helper::util::pcblist {

// The layout, in bytes from the start of a record (xt_len) or of the header.
inline constexpr std::size_t xinpgen_size = 24;      // header and trailer: xig_len, xig_count, gens
inline constexpr std::size_t foreign_port_at = 20;   // inp_fport, network byte order
inline constexpr std::size_t local_port_at = 22;     // inp_lport, network byte order
inline constexpr std::size_t vflag_at = 96;          // inp_vflag
inline constexpr std::size_t foreign_address_at = 100; // 16 bytes; IPv4 in the last 4
inline constexpr std::size_t local_address_at = 116;   // 16 bytes; IPv4 in the last 4
inline constexpr std::size_t so_state_at = 166;      // xsocket64.so_state
inline constexpr std::size_t so_uid_at = 252;        // xsocket64.so_uid
inline constexpr std::size_t t_state_at = 292;       // xtcpcb64.t_state
// The shortest record that holds every field read; the SDK's records are 472 bytes today.
inline constexpr std::size_t min_record_size = t_state_at + 4;

inline constexpr std::uint8_t inp_ipv4 = 0x1;
inline constexpr std::uint8_t inp_ipv6 = 0x2;
inline constexpr int tcps_listen = 1;
inline constexpr int tcps_established = 4;

// One TCP socket of the list. Addresses are as the socket holds them, IPv4-mapped ones turned
// into IPv4; a socket with both family flags (a dual-stack wildcard listener) is IPv6 here.
struct TcpSocket {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint foreign;
    std::uint8_t vflag = 0;
    int state = 0;
    uid_t uid = 0;
};

enum class ParseError {
    Truncated,     // shorter than a header and a trailer, or a record runs past the end
    BadHeader,     // xig_len is not the header's size
    BadRecord,     // a record length too short to hold the fields read
    MissingTrailer // what follows the last record is not exactly a trailer
};

// Every record of the blob, or why the blob is not a well-formed list.
Result<std::vector<TcpSocket>, ParseError> parse(std::span<unsigned char const> blob);

// The endpoint as such lists file it: an IPv4-mapped IPv6 address becomes IPv4.
boost::asio::ip::tcp::endpoint plain_endpoint(boost::asio::ip::tcp::endpoint const& endpoint);

// The connected socket whose own end is `local` and whose remote end is `foreign` (addresses
// compared after plain_endpoint), in any state: its twin at the other end of the connection has
// the same ports the other way round and is not it. Nothing when the list has none.
std::optional<TcpSocket> find_connected(std::span<TcpSocket const> sockets,
                                        boost::asio::ip::tcp::endpoint const& local,
                                        boost::asio::ip::tcp::endpoint const& foreign);

// The listening socket that takes connections to `local`: one bound to that address, or else one
// bound to the wildcard of its family (a dual-stack one takes IPv4 too). Nothing when none does.
std::optional<TcpSocket> find_listener(std::span<TcpSocket const> sockets,
                                       boost::asio::ip::tcp::endpoint const& local);

// Every listening socket on `port` bound to a loopback or a wildcard address, either family.
std::vector<TcpSocket> listeners_on_port(std::span<TcpSocket const> sockets, std::uint16_t port);

} // namespace orvantel_helper::util::pcblist

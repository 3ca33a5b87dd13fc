#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "util/platform.hpp"
#include "util/result.hpp"

#if ORVANTEL_HAS_SOCK_DIAG
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#endif

// The OS user that owns a local TCP socket. On Linux the kernel's socket diagnostics tell it
// (NETLINK_SOCK_DIAG with inet_diag, an exact lookup by addresses and ports, never a dump): a few
// system calls that never block. On Darwin the list of every TCP socket does (sysctl
// net.inet.tcp.pcblist64, util/pcblist.hpp): about 472 bytes per socket on the machine per
// lookup, so callers run it where blocking work runs. Elsewhere, and in the portable build on
// Linux, every lookup answers Unsupported. Safe from any thread.
namespace orvantel_helper::util {

struct SocketOwnerError {
    enum class Kind {
        Unsupported, // no lookup on this system
        NotFound,    // the kernel knows no such socket
        NotFull,     // a socket in another state, or one without an inode (closed by its process)
        Os,          // a system call failed
        BadReply,    // the kernel's answer did not fit the question
    };
    Kind kind = Kind::Os;
    int code = 0;              // the error number for Os and NotFound
    unsigned state = 0;        // the socket's TCP state, for NotFull
    std::uint32_t inode = 0;   // its inode, for NotFull

    // "socket owner lookup unsupported on this system", "no such socket", "not a full socket
    // (state 7, inode 0)", "Operation not permitted (os error 1)", "unexpected answer".
    std::string message() const;
};

// The owner of the connected socket whose own end is `src` and whose remote end is `dst` (seen
// from the server, a client's socket has src = the peer and dst = the server's local end). Only a
// full socket has one: state ESTABLISHED and an inode; a socket its process has closed keeps
// neither. IPv4-mapped IPv6 addresses are looked up as IPv4.
Result<uid_t, SocketOwnerError> connected_socket_owner(boost::asio::ip::tcp::endpoint const& src,
                                                       boost::asio::ip::tcp::endpoint const& dst);

// The owner of the socket listening on `local` (state LISTEN, with an inode).
Result<uid_t, SocketOwnerError> listening_socket_owner(boost::asio::ip::tcp::endpoint const& local);

// Whether the sender's OS user is part of the sender check: where the lookup is built until
// disable_owner_check() is called. Process-wide; start-up turns it off when its self-check finds
// the lookup not working here, and it stays off for the life of the process.
bool owner_check_active();
void disable_owner_check();

// Whether the client at `client`, connected to the server's end `server`, runs as the daemon's own
// user (geteuid; no exception for root, which can read the token file anyway). Any lookup failure
// is a no. Always true while the owner check is off.
bool client_is_own_user(boost::asio::ip::tcp::endpoint const& client,
                        boost::asio::ip::tcp::endpoint const& server);

// The start-up self-check, on a private listener of its own (an ephemeral port on the loopback
// address of `family`, so no other account can fill its backlog and make the check fail): connects
// to it, looks up the owner of that connection's socket and the listeners on that port, and
// compares them with geteuid. Why a lookup does not work here, or nothing. Both sockets are closed
// before returning.
Result<void, std::string> check_owner_lookup(boost::asio::ip::tcp const& family);

// --- Listeners on a port ---------------------------------------------------------------------

// One socket listening on a TCP port.
struct PortListener { boost::asio::ip::tcp::endpoint local; uid_t uid; };
// Every socket listening on TCP `port` at a loopback or wildcard address, either family.
Result<std::vector<PortListener>, SocketOwnerError> listeners_on_port(std::uint16_t port);

// Whether whatever serves loopback port `port` is the daemon's own user: at least one socket
// listens there (loopback or wildcard, either family) and every one belongs to geteuid. Any lookup
// failure is a no. Always true while the owner check is off.
bool port_served_by_own_user(std::uint16_t port);

#if ORVANTEL_HAS_SOCK_DIAG
// The pure parts of the lookup, exposed for tests.
namespace socket_diag {

// The endpoint as the kernel files the socket: an IPv4-mapped IPv6 address becomes IPv4.
boost::asio::ip::tcp::endpoint kernel_endpoint(boost::asio::ip::tcp::endpoint const& endpoint);

// The socket state a lookup accepts.
enum class Want { Established, Listening };

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The SOCK_DIAG_BY_FAMILY request for the TCP socket src → dst (both translated by
// kernel_endpoint; a listening socket's dst is the unspecified address and port 0). Nothing when
// the two ends are of different families.
Result<Request, SocketOwnerError> build_request(boost::asio::ip::tcp::endpoint const& src,
                                                boost::asio::ip::tcp::endpoint const& dst,
                                                Want want, std::uint32_t seq);

// The owner from the kernel's answer to `sent`: its uid when the answer is an inet_diag message of
// that sequence number for the same ports, in the wanted state and with an inode.
Result<uid_t, SocketOwnerError> parse_reply(std::span<unsigned char const> bytes,
                                            Request const& sent, Want want);

// The dump request for every listening TCP socket of one family (AF_INET or AF_INET6).
Request build_listener_dump(std::uint8_t family, std::uint32_t seq);

// What one datagram of the answer to a listener dump adds: the listeners on `port` at a loopback
// or wildcard address are appended to `out`. True once the dump's end (NLMSG_DONE) is read.
Result<bool, SocketOwnerError> parse_listener_dump(std::span<unsigned char const> bytes,
                                                   std::uint32_t seq, std::uint16_t port,
                                                   std::vector<PortListener>& out);

} // namespace socket_diag
#endif

} // namespace orvantel_helper::util

#include "util/socket_owner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#if ORVANTEL_HAS_SOCK_DIAG
#include <linux/sock_diag.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
// The SDK's own structs, to hold the reader's offsets to them.
#include <sys/queue.h>
#include <sys/socketvar.h>
#include <netinet/in_pcb.h>
#include <netinet/tcp.h>
#include <netinet/tcp_fsm.h>
#include <netinet/tcp_var.h>
#endif

#include "util/pcblist.hpp"
#include "util/text.hpp"

namespace orvantel_helper::util {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

constexpr bool lookup_built = ORVANTEL_HAS_SOCK_DIAG || ORVANTEL_HAS_PCBLIST;

std::atomic<bool> owner_check{lookup_built};

using Kind = SocketOwnerError::Kind;

tl::unexpected<SocketOwnerError> failure(Kind kind, int code = 0) {
    return tl::unexpected(SocketOwnerError{kind, code, 0, 0});
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

#if ORVANTEL_HAS_SOCK_DIAG

using socket_diag::Request;
using socket_diag::Want;

// The kernel's TCP state numbers (include/net/tcp_states.h).
constexpr unsigned tcp_established = 1;
constexpr unsigned tcp_listen = 10;

void put_address(net::ip::address const& address, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

net::ip::address get_address(std::uint8_t family, __be32 const (&in)[4]) {
    if (family == AF_INET) {
        net::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), in, bytes.size());
        return net::ip::address_v4(bytes);
    }
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in, bytes.size());
    return net::ip::address_v6(bytes);
}

// The sequence number of the first message of a datagram; 0 when it holds none.
std::uint32_t first_seq(unsigned char const* data, std::size_t size) {
    if (size < sizeof(nlmsghdr)) return 0;
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    return header.nlmsg_seq;
}

// A NETLINK_SOCK_DIAG socket kept for a thread's life: making and closing one for each lookup cost
// 13.8 µs of the lookup's time on the bench machine (bench/owner_lookup.sh). Any failure closes
// it, so the next query starts on a fresh socket and reads nothing an unfinished one left behind.
struct NetlinkSocket {
    Fd socket;

    Result<void, SocketOwnerError> send(Request const& request) {
        if (socket.fd < 0)
            socket.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (socket.fd < 0) return failure(Kind::Os, errno);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(socket.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return fail({Kind::Os, errno, 0, 0});
        return {};
    }

    // One datagram from the kernel, without waiting: its size, or EAGAIN when none is queued.
    Result<std::size_t, SocketOwnerError> receive(unsigned char* into, std::size_t size) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ssize_t n;
        do {
            n = ::recvfrom(socket.fd, into, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return failure(Kind::Os, errno);
        if (from.nl_pid != 0) return fail({Kind::BadReply, 0, 0, 0}); // only the kernel answers
        return static_cast<std::size_t>(n);
    }

    tl::unexpected<SocketOwnerError> fail(SocketOwnerError error) {
        ::close(socket.fd);
        socket.fd = -1;
        return tl::unexpected(error);
    }
};

// Walks the messages of a datagram that belong to the query `seq`, calling
// `each(type, payload)` for each until it returns an answer; a malformed message is BadReply, and
// a datagram that runs out without an answer gives `end`.
template <class Each, class T>
Result<T, SocketOwnerError> walk_messages(std::span<unsigned char const> bytes, std::uint32_t seq,
                                          Result<T, SocketOwnerError> end, Each each) {
    auto const* data = bytes.data();
    auto left = bytes.size();
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
            return failure(Kind::BadReply);
        auto const payload = std::span(data + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        auto const step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
        data += step;
        left -= step;
        if (header.nlmsg_seq != seq) continue;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payload.size() < sizeof(nlmsgerr)) return failure(Kind::BadReply);
            nlmsgerr error;
            std::memcpy(&error, payload.data(), sizeof error);
            if (error.error == -ENOENT) return failure(Kind::NotFound, ENOENT);
            return failure(Kind::Os, -error.error);
        }
        if (auto answer = each(header.nlmsg_type, payload)) return std::move(*answer);
    }
    return end;
}

// The diagnostics message in a payload, or nothing when the message is of another kind or short.
std::optional<inet_diag_msg> diag_message(std::uint16_t type, std::span<unsigned char const> payload) {
    if (type != SOCK_DIAG_BY_FAMILY || payload.size() < sizeof(inet_diag_msg)) return std::nullopt;
    inet_diag_msg message;
    std::memcpy(&message, payload.data(), sizeof message);
    return message;
}

Result<uid_t, SocketOwnerError> lookup(tcp::endpoint const& src, tcp::endpoint const& dst,
                                       Want want) {
    static std::atomic<std::uint32_t> next_seq{1};
    auto request = socket_diag::build_request(src, dst, want, next_seq.fetch_add(1));
    if (!request) return tl::unexpected(request.error());
    thread_local NetlinkSocket socket;
    if (auto sent = socket.send(*request); !sent) return tl::unexpected(sent.error());
    // The kernel answers an exact lookup while handling the send, so the answer is queued by now:
    // the receive never waits, and a missing answer is an error rather than a stalled thread. An
    // answer left over from an earlier lookup (one that failed half-way) is read past.
    alignas(nlmsghdr) unsigned char buffer[4096];
    for (int stale = 0; stale < 16; ++stale) {
        auto const size = socket.receive(buffer, sizeof buffer);
        if (!size) return tl::unexpected(size.error());
        if (first_seq(buffer, *size) != request->header.nlmsg_seq) continue;
        return socket_diag::parse_reply({buffer, *size}, *request, want);
    }
    return failure(Kind::BadReply);
}

#endif

} // namespace

std::string SocketOwnerError::message() const {
    switch (kind) {
    case Kind::Unsupported: return "socket owner lookup unsupported on this system";
    case Kind::NotFound: return "no such socket";
    case Kind::NotFull: return fmt::format("not a full socket (state {}, inode {})", state, inode);
    case Kind::Os: return os_error_text(code);
    case Kind::BadReply: return "unexpected answer";
    }
    return "unexpected answer";
}

#if ORVANTEL_HAS_SOCK_DIAG

namespace socket_diag {

tcp::endpoint kernel_endpoint(tcp::endpoint const& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()), endpoint.port()};
    return endpoint;
}

Result<Request, SocketOwnerError> build_request(tcp::endpoint const& src, tcp::endpoint const& dst,
                                                Want want, std::uint32_t seq) {
    auto const s = kernel_endpoint(src);
    auto const d = kernel_endpoint(dst);
    if (s.address().is_v4() != d.address().is_v4()) return failure(Kind::NotFound);
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // no NLM_F_DUMP: one socket, found by its keys
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = s.address().is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << (want == Want::Established ? tcp_established : tcp_listen);
    request.body.id.idiag_sport = htons(s.port());
    request.body.id.idiag_dport = htons(d.port());
    put_address(s.address(), request.body.id.idiag_src);
    put_address(d.address(), request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

Result<uid_t, SocketOwnerError> parse_reply(std::span<unsigned char const> bytes,
                                            Request const& sent, Want want) {
    using Answer = std::optional<Result<uid_t, SocketOwnerError>>;
    // The first message of the query decides; anything else in the datagram is not ours.
    return walk_messages<>(
        bytes, sent.header.nlmsg_seq, Result<uid_t, SocketOwnerError>(failure(Kind::BadReply)),
        [&](std::uint16_t type, std::span<unsigned char const> payload) -> Answer {
            auto const message = diag_message(type, payload);
            if (!message) return failure(Kind::BadReply);
            auto const& asked = sent.body.id;
            // The kernel may find a listener where no connection matches: check it is the socket
            // asked about before trusting its owner.
            if (message->id.idiag_sport != asked.idiag_sport) return failure(Kind::BadReply);
            if (want == Want::Established) {
                auto family = sent.body.sdiag_family;
                auto same = [&](__be32 const (&got)[4], __be32 const (&want_address)[4]) {
                    return kernel_endpoint({get_address(message->idiag_family, got), 0}).address() ==
                           get_address(family, want_address);
                };
                if (message->id.idiag_dport != asked.idiag_dport ||
                    !same(message->id.idiag_src, asked.idiag_src) ||
                    !same(message->id.idiag_dst, asked.idiag_dst))
                    return failure(Kind::BadReply);
            }
            auto const wanted = want == Want::Established ? tcp_established : tcp_listen;
            if (message->idiag_state != wanted || message->idiag_inode == 0)
                return tl::unexpected(SocketOwnerError{Kind::NotFull, 0, message->idiag_state,
                                                       message->idiag_inode});
            return static_cast<uid_t>(message->idiag_uid);
        });
}

} // namespace socket_diag

Result<uid_t, SocketOwnerError> connected_socket_owner(tcp::endpoint const& src,
                                                       tcp::endpoint const& dst) {
    return lookup(src, dst, Want::Established);
}

Result<uid_t, SocketOwnerError> listening_socket_owner(tcp::endpoint const& local) {
    auto const l = socket_diag::kernel_endpoint(local);
    tcp::endpoint const any(l.address().is_v4() ? net::ip::address(net::ip::address_v4::any())
                                                : net::ip::address(net::ip::address_v6::any()),
                            0);
    return lookup(l, any, Want::Listening);
}

#elif ORVANTEL_HAS_PCBLIST

#if defined(__APPLE__)
// The reader takes its offsets from the kernel's published layout; these hold them to the SDK.
static_assert(offsetof(struct xinpgen, xig_len) == 0 && sizeof(struct xinpgen) == pcblist::xinpgen_size);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.inp_fport) == pcblist::foreign_port_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.inp_lport) == pcblist::local_port_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.inp_vflag) == pcblist::vflag_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.inp_dependfaddr) == pcblist::foreign_address_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.inp_dependladdr) == pcblist::local_address_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.xi_socket.so_state) == pcblist::so_state_at);
static_assert(offsetof(struct xtcpcb64, xt_inpcb.xi_socket.so_uid) == pcblist::so_uid_at);
static_assert(offsetof(struct xtcpcb64, t_state) == pcblist::t_state_at);
static_assert(TCPS_LISTEN == pcblist::tcps_listen && TCPS_ESTABLISHED == pcblist::tcps_established);
static_assert(INP_IPV4 == pcblist::inp_ipv4 && INP_IPV6 == pcblist::inp_ipv6);
#endif

namespace {

// Every TCP socket of the machine. The list is read into the calling thread's buffer, kept for
// its next lookup; an unprivileged process sees every socket with its owner.
Result<std::vector<pcblist::TcpSocket>, SocketOwnerError> tcp_sockets() {
    thread_local std::vector<unsigned char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::size_t size = 0;
        if (::sysctlbyname("net.inet.tcp.pcblist64", nullptr, &size, nullptr, 0) != 0)
            return failure(Kind::Os, errno);
        // Room for the sockets opened between the two calls; ENOMEM when that was not enough.
        size += size / 4 + 16 * 1024;
        if (buffer.size() < size) buffer.resize(size);
        size = buffer.size();
        if (::sysctlbyname("net.inet.tcp.pcblist64", buffer.data(), &size, nullptr, 0) == 0) {
            auto sockets = pcblist::parse({buffer.data(), size});
            if (!sockets) return failure(Kind::BadReply);
            return std::move(*sockets);
        }
        if (errno != ENOMEM) return failure(Kind::Os, errno);
    }
    return failure(Kind::Os, ENOMEM);
}

Result<uid_t, SocketOwnerError> owner_in_state(std::optional<pcblist::TcpSocket> const& found,
                                               int wanted) {
    if (!found) return failure(Kind::NotFound, ENOENT);
    if (found->state != wanted)
        return tl::unexpected(
            SocketOwnerError{Kind::NotFull, 0, static_cast<unsigned>(found->state), 0});
    return found->uid;
}

} // namespace

Result<uid_t, SocketOwnerError> connected_socket_owner(tcp::endpoint const& src,
                                                       tcp::endpoint const& dst) {
    auto sockets = tcp_sockets();
    if (!sockets) return tl::unexpected(sockets.error());
    // Only an established socket counts, which also rules out a client that has half-closed.
    return owner_in_state(pcblist::find_connected(*sockets, src, dst), pcblist::tcps_established);
}

Result<uid_t, SocketOwnerError> listening_socket_owner(tcp::endpoint const& local) {
    auto sockets = tcp_sockets();
    if (!sockets) return tl::unexpected(sockets.error());
    return owner_in_state(pcblist::find_listener(*sockets, local), pcblist::tcps_listen);
}

Result<std::vector<PortListener>, SocketOwnerError> listeners_on_port(std::uint16_t port) {
    auto sockets = tcp_sockets();
    if (!sockets) return tl::unexpected(sockets.error());
    std::vector<PortListener> out;
    for (auto const& socket : pcblist::listeners_on_port(*sockets, port))
        out.push_back({socket.local, socket.uid});
    return out;
}

#else

Result<uid_t, SocketOwnerError> connected_socket_owner(tcp::endpoint const&,
                                                       tcp::endpoint const&) {
    return failure(Kind::Unsupported);
}

Result<uid_t, SocketOwnerError> listening_socket_owner(tcp::endpoint const&) {
    return failure(Kind::Unsupported);
}

Result<std::vector<PortListener>, SocketOwnerError> listeners_on_port(std::uint16_t) {
    return failure(Kind::Unsupported);
}

#endif

bool owner_check_active() { return owner_check.load(std::memory_order_relaxed); }

void disable_owner_check() { owner_check.store(false, std::memory_order_relaxed); }

bool client_is_own_user(tcp::endpoint const& client, tcp::endpoint const& server) {
    if (!owner_check_active()) return true;
    auto owner = connected_socket_owner(client, server);
    return owner && *owner == ::geteuid();
}

namespace {

// A TCP socket of `family` that is closed on exec.
int stream_socket(tcp const& family) {
#if ORVANTEL_HAS_SOCK_FLAGS
    return ::socket(family.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    // The daemon starts no programs, so the moment before close-on-exec is set leaks nothing.
    int fd = ::socket(family.family(), SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

} // namespace

Result<void, std::string> check_owner_lookup(tcp const& family) {
    tcp::endpoint const loopback(family == tcp::v4()
                                     ? net::ip::address(net::ip::address_v4::loopback())
                                     : net::ip::address(net::ip::address_v6::loopback()),
                                 0);
    Fd listener{stream_socket(family)};
    if (listener.fd < 0) return tl::unexpected("socket: " + os_error_text(errno));
    if (::bind(listener.fd, loopback.data(), static_cast<socklen_t>(loopback.size())) != 0)
        return tl::unexpected("bind: " + os_error_text(errno));
    if (::listen(listener.fd, 1) != 0) return tl::unexpected("listen: " + os_error_text(errno));
    tcp::endpoint target;
    socklen_t length = static_cast<socklen_t>(target.capacity());
    if (::getsockname(listener.fd, target.data(), &length) != 0)
        return tl::unexpected("getsockname: " + os_error_text(errno));
    target.resize(length);

    Fd socket{stream_socket(family)};
    if (socket.fd < 0) return tl::unexpected("socket: " + os_error_text(errno));
    // A connection to a listener of our own completes in the kernel's backlog at once; the limit
    // only keeps a broken network stack from holding start-up.
    timeval limit{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.fd, target.data(), static_cast<socklen_t>(target.size())) != 0)
        return tl::unexpected("connect: " + os_error_text(errno));
    tcp::endpoint mine;
    length = static_cast<socklen_t>(mine.capacity());
    if (::getsockname(socket.fd, mine.data(), &length) != 0)
        return tl::unexpected("getsockname: " + os_error_text(errno));
    mine.resize(length);
    auto owner = connected_socket_owner(mine, target);
    if (!owner) return tl::unexpected(owner.error().message());
    if (*owner != ::geteuid())
        return tl::unexpected(
            fmt::format("the lookup names uid {} for a socket of uid {}", *owner, ::geteuid()));
    auto listeners = listeners_on_port(target.port());
    if (!listeners) return tl::unexpected("listeners: " + listeners.error().message());
    bool found = false;
    for (auto const& l : *listeners) found = found || (l.local == target && l.uid == ::geteuid());
    if (!found)
        return tl::unexpected(
            fmt::format("the listener dump does not name our listener on port {}", target.port()));
    return {};
}

// --- Listeners on a port ---------------------------------------------------------------------

#if ORVANTEL_HAS_SOCK_DIAG

namespace {

// Loopback (127.0.0.0/8, ::1, their IPv4-mapped forms) or the wildcard address: a socket that
// answers connections to a loopback origin.
bool serves_loopback(net::ip::address const& address) {
    if (address.is_unspecified()) return true;
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    auto v4 = net::ip::make_address_v4(net::ip::v4_mapped, v6);
    return v4.is_loopback() || v4.is_unspecified();
}

} // namespace

namespace socket_diag {

Request build_listener_dump(std::uint8_t family, std::uint32_t seq) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Listening sockets only: the kernel then walks its table of listeners alone, however many
    // connections are open.
    request.body.idiag_states = 1u << tcp_listen;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

Result<bool, SocketOwnerError> parse_listener_dump(std::span<unsigned char const> bytes,
                                                   std::uint32_t seq, std::uint16_t port,
                                                   std::vector<PortListener>& out) {
    using Answer = std::optional<Result<bool, SocketOwnerError>>;
    return walk_messages<>(
        bytes, seq, Result<bool, SocketOwnerError>(false),
        [&](std::uint16_t type, std::span<unsigned char const> payload) -> Answer {
            if (type == NLMSG_DONE) return true;
            auto const message = diag_message(type, payload);
            if (!message) return failure(Kind::BadReply);
            if (message->idiag_state != tcp_listen || ntohs(message->id.idiag_sport) != port)
                return std::nullopt;
            if (message->idiag_family != AF_INET && message->idiag_family != AF_INET6)
                return failure(Kind::BadReply);
            auto const address = get_address(message->idiag_family, message->id.idiag_src);
            if (serves_loopback(address))
                out.push_back({tcp::endpoint(address, port), static_cast<uid_t>(message->idiag_uid)});
            return std::nullopt;
        });
}

} // namespace socket_diag

namespace {

// Appends the listeners of one family on `port`. Reads the dump to its end; the socket is closed
// on any failure so that no part of an unfinished dump is read by the next one.
Result<void, SocketOwnerError> dump_listeners(std::uint8_t family, std::uint16_t port,
                                              std::vector<PortListener>& out) {
    static std::atomic<std::uint32_t> next_seq{1u << 31};
    auto const request = socket_diag::build_listener_dump(family, next_seq.fetch_add(1));
    thread_local NetlinkSocket socket;
    if (auto sent = socket.send(request); !sent) return tl::unexpected(sent.error());
    // The kernel fills the next part of a dump while the last one is read, so a receive finds it
    // queued; the short wait only covers a kernel that does it later.
    thread_local std::vector<unsigned char> buffer(64 * 1024);
    for (int reads = 0; reads < 4096; ++reads) {
        auto const size = socket.receive(buffer.data(), buffer.size());
        if (!size && size.error().kind == Kind::Os &&
            (size.error().code == EAGAIN || size.error().code == EWOULDBLOCK)) {
            pollfd wait{socket.socket.fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) return socket.fail({Kind::Os, ETIMEDOUT, 0, 0});
            continue;
        }
        if (!size) return socket.fail(size.error());
        auto done = socket_diag::parse_listener_dump({buffer.data(), *size},
                                                     request.header.nlmsg_seq, port, out);
        if (!done) return socket.fail(done.error());
        if (*done) return {};
    }
    return socket.fail({Kind::BadReply, 0, 0, 0});
}

} // namespace

Result<std::vector<PortListener>, SocketOwnerError> listeners_on_port(std::uint16_t port) {
    std::vector<PortListener> listeners;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        auto dumped = dump_listeners(family, port, listeners);
        // A kernel without IPv6 has no IPv6 listeners either.
        if (!dumped && !(family == AF_INET6 && dumped.error().kind != Kind::BadReply &&
                         (dumped.error().code == ENOENT || dumped.error().code == EAFNOSUPPORT)))
            return tl::unexpected(dumped.error());
    }
    return listeners;
}

#endif

bool port_served_by_own_user(std::uint16_t port) {
    if (!owner_check_active()) return true;
    auto listeners = listeners_on_port(port);
    if (!listeners || listeners->empty()) return false;
    return std::all_of(listeners->begin(), listeners->end(),
                       [](PortListener const& l) { return l.uid == ::geteuid(); });
}

} // namespace orvantel_helper::util

// The owner lookup of local TCP sockets: the request it sends, the answers it accepts, and real
// lookups against this process's own sockets. Sockets of other users are the process tests' part
// (tests/process/security_os_user_test.cpp).
#include "util/socket_owner.hpp"

#include <cstring>
#include <vector>

#include <unistd.h>
#include "util/platform.hpp"
#if ORVANTEL_HAS_SOCK_DIAG
#include <linux/sock_diag.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

namespace net = boost::asio;
using net::ip::make_address;
using net::ip::tcp;
using Kind = SocketOwnerError::Kind;

// Builds an endpoint from text; the address must parse, so each literal below is a valid IPv4 or
// IPv6 address.
tcp::endpoint at(char const* address, unsigned short port) { return {make_address(address), port}; }

#if ORVANTEL_HAS_SOCK_DIAG

using socket_diag::build_request;
using socket_diag::kernel_endpoint;
using socket_diag::parse_reply;
using socket_diag::Request;
using socket_diag::Want;

TEST(SocketDiag, MappedAddressesAreLookedUpAsIPv4) {
    struct Case {
        char const* given;
        char const* expected;
    };
    Case const cases[] = {
        {"127.0.0.1", "127.0.0.1"},       {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  {"::1", "::1"},
        {"::127.0.0.1", "::127.0.0.1"},   {"fe80::1", "fe80::1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        auto e = kernel_endpoint(at(c.given, 4242));
        EXPECT_EQ(e.address(), make_address(c.expected));
        EXPECT_EQ(e.port(), 4242);
    }
}

// Both ends are mapped addresses, so the request is built for AF_INET with 4-byte addresses, and
// the ports go in network order.
TEST(SocketDiag, TheRequestIsAnExactLookupOfOneTcpSocket) {
    auto r = build_request(at("::ffff:127.0.0.1", 50123), at("::ffff:127.0.0.2", 7842),
                           Want::Established, 99);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.nlmsg_len, sizeof(Request));
    EXPECT_EQ(r->header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    // Only NLM_F_REQUEST is set, with no dump flag, so the kernel answers about the one socket the
    // id names.
    EXPECT_EQ(r->header.nlmsg_flags, NLM_F_REQUEST) << "a dump would list every socket";
    EXPECT_EQ(r->header.nlmsg_seq, 99u);
    EXPECT_EQ(r->body.sdiag_family, AF_INET);
    EXPECT_EQ(r->body.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(r->body.idiag_states, 1u << 1); // ESTABLISHED
    EXPECT_EQ(ntohs(r->body.id.idiag_sport), 50123);
    EXPECT_EQ(ntohs(r->body.id.idiag_dport), 7842);
    unsigned char const src[] = {127, 0, 0, 1};
    unsigned char const dst[] = {127, 0, 0, 2};
    EXPECT_EQ(std::memcmp(r->body.id.idiag_src, src, 4), 0);
    EXPECT_EQ(std::memcmp(r->body.id.idiag_dst, dst, 4), 0);
    // For IPv4 only the first 32-bit word of the address array carries the address; the remaining
    // words must stay zero.
    EXPECT_EQ(r->body.id.idiag_src[1], 0u);
    // Both cookie words hold INET_DIAG_NOCOOKIE, so the kernel matches on addresses and ports
    // alone.
    EXPECT_EQ(r->body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(r->body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);

    // A listener is asked for with remote end :: port 0; "::1" keeps the request in AF_INET6 with
    // all 16 address bytes.
    auto v6 = build_request(at("::1", 1), at("::", 0), Want::Listening, 1);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->body.sdiag_family, AF_INET6);
    EXPECT_EQ(v6->body.idiag_states, 1u << 10); // LISTEN
    auto loopback = make_address("::1").to_v6().to_bytes();
    EXPECT_EQ(std::memcmp(v6->body.id.idiag_src, loopback.data(), 16), 0);

    // A v4 end and a (not mapped) v6 end cannot be one connection.
    auto mixed = build_request(at("127.0.0.1", 1), at("::1", 2), Want::Established, 1);
    // No request is built at all; the mismatch is reported as NotFound rather than as an OS error.
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind, Kind::NotFound);
}

// A kernel answer built by hand: one inet_diag message, or one error.
struct Answer {
    // The raw datagram as parse_reply receives it; tests edit it through header() and body() to
    // build bad replies.
    std::vector<unsigned char> bytes;

    // family 0 means "the request's family"; passing AF_INET6 for an AF_INET request simulates a
    // v6 socket that serves a v4 connection. The reply echoes the request's sequence number and
    // socket id, so by default it matches exactly.
    static Answer message(Request const& to, std::uint8_t state, std::uint32_t uid,
                          std::uint32_t inode, std::uint8_t family = 0) {
        struct {
            nlmsghdr header;
            inet_diag_msg body;
        } m{};
        m.header.nlmsg_len = sizeof m;
        m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        m.header.nlmsg_seq = to.header.nlmsg_seq;
        m.body.idiag_family = family != 0 ? family : to.body.sdiag_family;
        m.body.idiag_state = state;
        m.body.idiag_uid = uid;
        m.body.idiag_inode = inode;
        m.body.id = to.body.id;
        if (family == AF_INET6 && to.body.sdiag_family == AF_INET) {
            // A v6 socket carrying a v4 connection reports mapped addresses.
            for (auto* address : {m.body.id.idiag_src, m.body.id.idiag_dst}) {
                address[3] = address[0];
                address[0] = 0;
                address[1] = 0;
                address[2] = htonl(0xffff);
            }
        }
        Answer a;
        a.bytes.resize(sizeof m);
        std::memcpy(a.bytes.data(), &m, sizeof m);
        return a;
    }

    // Mimics a kernel error reply: a negated errno, followed by the header of the request it
    // answers.
    static Answer error(Request const& to, int code) {
        struct {
            nlmsghdr header;
            nlmsgerr body;
        } m{};
        m.header.nlmsg_len = sizeof m;
        m.header.nlmsg_type = NLMSG_ERROR;
        m.header.nlmsg_seq = to.header.nlmsg_seq;
        m.body.error = -code;
        m.body.msg = to.header;
        Answer a;
        a.bytes.resize(sizeof m);
        std::memcpy(a.bytes.data(), &m, sizeof m);
        return a;
    }

    // The body starts at NLMSG_HDRLEN, which matches the struct layout used in message(), where
    // the body follows the header.
    inet_diag_msg* body() { return reinterpret_cast<inet_diag_msg*>(bytes.data() + NLMSG_HDRLEN); }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes.data()); }
};

TEST(SocketDiag, OnlyAFullSocketOfTheAskedKeysHasAnOwner) {
    auto const sent = *build_request(at("127.0.0.1", 50123), at("127.0.0.1", 7842),
                                     Want::Established, 7);
    auto const listen = *build_request(at("127.0.0.1", 7842), at("0.0.0.0", 0), Want::Listening, 8);

    struct Owned {
        std::string name;
        Answer answer;
        Request const* request;
        Want want;
        uid_t uid;
    };
    // A socket owned by uid 0 still counts as owned, as long as it is in the asked state and has a
    // nonzero inode.
    std::vector<Owned> const owned = {
        {"established", Answer::message(sent, 1, 1000, 77), &sent, Want::Established, 1000},
        {"root's", Answer::message(sent, 1, 0, 77), &sent, Want::Established, 0},
        {"v6 socket on a v4 connection", Answer::message(sent, 1, 1000, 77, AF_INET6), &sent,
         Want::Established, 1000},
        {"listener", Answer::message(listen, 10, 1000, 78), &listen, Want::Listening, 1000},
    };
    for (auto const& c : owned) {
        SCOPED_TRACE(c.name);
        auto result = parse_reply(c.answer.bytes, *c.request, c.want);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.uid);
    }

    struct Refused {
        std::string name;
        Answer answer;
        Request const* request;
        Want want;
        Kind kind;
    };
    // Each of these copies changes one field of a valid reply, so a case fails only on the check
    // that field is meant to trigger.
    auto other_seq = Answer::message(sent, 1, 1000, 77);
    other_seq.header()->nlmsg_seq = 8;
    auto other_port = Answer::message(sent, 1, 1000, 77);
    other_port.body()->id.idiag_dport = htons(1);
    auto other_address = Answer::message(sent, 1, 1000, 77);
    other_address.body()->id.idiag_src[0] ^= htonl(1);
    auto truncated = Answer::message(sent, 1, 1000, 77);
    // Cuts 8 bytes off the end, so the datagram is shorter than the length its header claims.
    truncated.bytes.resize(truncated.bytes.size() - 8);
    auto overlong = Answer::message(sent, 1, 1000, 77);
    // The header now claims 64 bytes more than the buffer holds.
    overlong.header()->nlmsg_len += 64;
    std::vector<Refused> const refused = {
        // A socket its process has closed: the kernel keeps it (and may report it as root's)
        // without an inode.
        {"orphaned", Answer::message(sent, 1, 0, 0), &sent, Want::Established, Kind::NotFull},
        {"closing (FIN_WAIT1)", Answer::message(sent, 4, 1000, 77), &sent, Want::Established,
         Kind::NotFull},
        {"TIME_WAIT", Answer::message(sent, 6, 0, 0), &sent, Want::Established, Kind::NotFull},
        {"a listener where a connection was asked", Answer::message(sent, 10, 1000, 77), &sent,
         Want::Established, Kind::NotFull},
        {"a connection where a listener was asked", Answer::message(listen, 1, 1000, 78), &listen,
         Want::Listening, Kind::NotFull},
        {"no such socket", Answer::error(sent, ENOENT), &sent, Want::Established, Kind::NotFound},
        {"refused", Answer::error(sent, EPERM), &sent, Want::Established, Kind::Os},
        {"another sequence number", other_seq, &sent, Want::Established, Kind::BadReply},
        {"another remote port", other_port, &sent, Want::Established, Kind::BadReply},
        {"another address", other_address, &sent, Want::Established, Kind::BadReply},
        {"truncated", truncated, &sent, Want::Established, Kind::BadReply},
        {"length beyond the datagram", overlong, &sent, Want::Established, Kind::BadReply},
        {"empty", Answer{}, &sent, Want::Established, Kind::BadReply},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.name);
        auto result = parse_reply(c.answer.bytes, *c.request, c.want);
        // The streamed *result is evaluated only when the assertion fails, which is when result
        // holds a value, so the dereference is valid.
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message();
    }
    // The NotFull message names the state and the inode it saw, here state 4 with inode 0.
    EXPECT_EQ(parse_reply(Answer::message(sent, 4, 1000, 0).bytes, sent, Want::Established)
                  .error()
                  .message(),
              "not a full socket (state 4, inode 0)");
}

#endif

#if ORVANTEL_HAS_SOCK_DIAG || ORVANTEL_HAS_PCBLIST

// Connections of this process to a listener of its own, on each loopback family the machine has.
class OwnSockets : public ::testing::TestWithParam<char const*> {
protected:
    // Port 0 lets the kernel choose a free port. A family the machine lacks skips the test rather
    // than failing it. A wildcard listener cannot be a connect target, so the client dials the
    // loopback address of the same family.
    void SetUp() override {
        boost::system::error_code ec;
        auto address = make_address(GetParam());
        acceptor_.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) acceptor_.bind({address, 0}, ec);
        if (!ec) acceptor_.listen(8, ec);
        if (ec) GTEST_SKIP() << GetParam() << " unavailable: " << ec.message();
        auto target = acceptor_.local_endpoint();
        if (address.is_unspecified())
            target.address(address.is_v4() ? make_address("127.0.0.1") : make_address("::1"));
        client_.connect(target);
        server_ = acceptor_.accept();
    }

    // The context is declared first because members are constructed in declaration order and each
    // socket takes the context.
    net::io_context context_;
    tcp::acceptor acceptor_{context_};
    tcp::socket client_{context_};
    tcp::socket server_{context_};
};

TEST_P(OwnSockets, TheKernelNamesThisProcessAsTheOwner) {
    // On a platform with a lookup backend, the owner check must report itself as active.
    ASSERT_TRUE(owner_check_active());
    auto const peer = server_.remote_endpoint();
    auto const local = server_.local_endpoint();
    // From the server's side, the client's socket is src = peer, dst = our end.
    auto client = connected_socket_owner(peer, local);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(*client, ::geteuid());
    EXPECT_TRUE(client_is_own_user(peer, local));
    // The accepted socket is looked up the same way from its own side.
    auto served = connected_socket_owner(local, peer);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(*served, ::geteuid());

    auto listener = listening_socket_owner(acceptor_.local_endpoint());
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(*listener, ::geteuid());

    // Keys of no socket: another port on either side.
    tcp::endpoint const elsewhere(peer.address(), static_cast<unsigned short>(peer.port() ^ 1));
    ASSERT_FALSE(connected_socket_owner(elsewhere, local));
    EXPECT_FALSE(client_is_own_user(elsewhere, local));

    EXPECT_TRUE(check_owner_lookup(acceptor_.local_endpoint().protocol()));

    // The dump of the port's listeners names this one, as this process's.
    auto listeners = listeners_on_port(acceptor_.local_endpoint().port());
    ASSERT_TRUE(listeners) << listeners.error().message();
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ(listeners->front().local, acceptor_.local_endpoint());
    EXPECT_EQ(listeners->front().uid, ::geteuid());
    EXPECT_TRUE(port_served_by_own_user(acceptor_.local_endpoint().port()));
}

TEST_P(OwnSockets, AClientThatHasClosedHasNoOwner) {
    auto const peer = server_.remote_endpoint();
    auto const local = server_.local_endpoint();
    client_.close(); // its socket lingers in FIN_WAIT2 with no process behind it
    auto owner = connected_socket_owner(peer, local);
    ASSERT_FALSE(owner) << *owner;
    // The lookup must say "no owner" (NotFull or NotFound); an OS failure would mean the lookup
    // itself did not run.
    EXPECT_NE(owner.error().kind, Kind::Os) << owner.error().message();
    EXPECT_FALSE(client_is_own_user(peer, local));
}

// Every listener on the port counts, of either family; once none is left, no page there is ours.
TEST(ListenersOnPort, EveryLoopbackOrWildcardListenerOfEitherFamilyIsNamed) {
    net::io_context context;
    // The v4 acceptor picks the port; the v6 one tries to bind the same port with v6_only set, so
    // the two do not clash.
    tcp::acceptor v4(context, at("127.0.0.1", 0));
    auto const port = v4.local_endpoint().port();
    tcp::acceptor v6(context);
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (!ec) v6.set_option(net::ip::v6_only(true), ec);
    if (!ec) v6.bind({make_address("::"), port}, ec);
    if (!ec) v6.listen(8, ec);
    auto listeners = listeners_on_port(port);
    ASSERT_TRUE(listeners) << listeners.error().message();
    // If any v6 setup step failed, ec is set and only the v4 listener is expected.
    EXPECT_EQ(listeners->size(), ec ? 1u : 2u);
    for (auto const& l : *listeners) EXPECT_EQ(l.uid, ::geteuid());
    EXPECT_TRUE(port_served_by_own_user(port));
    v4.close();
    v6.close();
    // Once both are closed, the dump succeeds but lists nothing, and the port no longer counts as
    // served by this user.
    listeners = listeners_on_port(port);
    ASSERT_TRUE(listeners) << listeners.error().message();
    EXPECT_TRUE(listeners->empty());
    EXPECT_FALSE(port_served_by_own_user(port));
}

// The reader of the kernel's dump, fed a hand-built answer.
#if ORVANTEL_HAS_SOCK_DIAG
TEST(ListenersOnPort, TheDumpKeepsOnlyThePortsListenersAtLoopbackOrWildcard) {
    std::uint32_t const seq = 42;
    auto listener = [&](char const* address, unsigned short port, uid_t uid) {
        auto r = *build_request(at(address, port), at(std::string_view(address).find(':') ==
                                                             std::string_view::npos
                                                         ? "0.0.0.0"
                                                         : "::",
                                                     0),
                                Want::Listening, seq);
        // State 10 is the listening state (1u << 10 was the LISTEN bit above), and inode 99 marks
        // it as a full socket.
        return Answer::message(r, 10, uid, 99).bytes;
    };
    std::vector<unsigned char> bytes;
    for (auto const& part : {listener("127.0.0.1", 5173, 1000), listener("0.0.0.0", 5173, 0),
                             listener("::1", 5173, 1001), listener("10.0.0.7", 5173, 1002),
                             listener("127.0.0.1", 5174, 1003)})
        bytes.insert(bytes.end(), part.begin(), part.end());
    std::vector<PortListener> found;
    auto done = socket_diag::parse_listener_dump(bytes, seq, 5173, found);
    ASSERT_TRUE(done) << done.error().message();
    // Without an NLMSG_DONE message the parser reports that more datagrams are still to come.
    EXPECT_FALSE(*done) << "no end of dump yet";
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].local, at("127.0.0.1", 5173));
    EXPECT_EQ(found[0].uid, 1000u);
    EXPECT_EQ(found[1].local, at("0.0.0.0", 5173));
    EXPECT_EQ(found[1].uid, 0u);
    EXPECT_EQ(found[2].local, at("::1", 5173));

    // A dump ends with an NLMSG_DONE message of the same sequence number, carrying an int payload.
    nlmsghdr end{};
    end.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    end.nlmsg_type = NLMSG_DONE;
    end.nlmsg_seq = seq;
    std::vector<unsigned char> last(NLMSG_LENGTH(sizeof(int)));
    std::memcpy(last.data(), &end, sizeof end);
    found.clear();
    done = socket_diag::parse_listener_dump(last, seq, 5173, found);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_TRUE(found.empty());
}
#endif

// The names are picked by parameter index, so they must stay in the order of the Values list
// below, one name per value.
std::string family_name(::testing::TestParamInfo<char const*> const& param) {
    char const* names[] = {"v4_loopback", "v6_loopback", "v4_any", "v6_any"};
    return names[param.index];
}

INSTANTIATE_TEST_SUITE_P(Families, OwnSockets,
                         ::testing::Values("127.0.0.1", "::1", "0.0.0.0", "::"), family_name);

// A dual-stack listener sees an IPv4 client as ::ffff:127.0.0.1; the lookup finds its socket all
// the same.
TEST(SocketOwner, AnIPv4ClientOfADualStackListenerIsFound) {
    net::io_context context;
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(tcp::v6(), ec);
    // Turning v6_only off makes the :: listener accept IPv4 clients as well.
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor.bind({make_address("::"), 0}, ec);
    if (!ec) acceptor.listen(8, ec);
    if (ec) GTEST_SKIP() << "no dual-stack listener here: " << ec.message();
    tcp::socket client(context);
    client.connect(at("127.0.0.1", acceptor.local_endpoint().port()));
    auto server = acceptor.accept();
    auto peer = server.remote_endpoint();
    // Guards the premise: if the peer were not a mapped address, the test would not exercise the
    // mapped lookup.
    ASSERT_TRUE(peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()) << peer;
    auto owner = connected_socket_owner(peer, server.local_endpoint());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid());
}

#else

// Without either lookup backend, each entry point reports Unsupported or false instead of guessing
// an owner.
TEST(SocketOwner, UnsupportedHere) {
    auto owner = connected_socket_owner(at("127.0.0.1", 1), at("127.0.0.1", 2));
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().kind, Kind::Unsupported);
    auto listeners = listeners_on_port(7842);
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().kind, Kind::Unsupported);
    EXPECT_FALSE(owner_check_active());
    EXPECT_FALSE(check_owner_lookup(tcp::v4()));
    EXPECT_FALSE(listeners_on_port(1));
}

#endif

} // namespace
} // namespace orvantel_helper::util

// The reader of Darwin's list of TCP sockets, fed with blobs built here from the kernel's
// published layout: the header, 472-byte records, the trailer.
#include "util/pcblist.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace orvantel_helper::util::pcblist {
namespace {

namespace net = boost::asio;
using net::ip::make_address;
using net::ip::tcp;

// Every record the helpers build has this length unless a Record sets another, so tests can try
// both shorter and longer records against the reader's bounds.
constexpr std::size_t record_size = 472; // what the SDK's headers give today
constexpr int tcps_fin_wait_1 = 6;

// make_address throws on text it cannot parse, so each literal in these tests must be a valid IPv4
// or IPv6 address.
tcp::endpoint at(char const* address, unsigned short port) { return {make_address(address), port}; }

// By default a record is an established socket owned by uid 501 with the full record length; vflag
// 0 lets encode pick the family bit from the local address, and tests change length to probe the
// reader's bounds checks.
struct Record {
    tcp::endpoint local;
    tcp::endpoint foreign;
    int state = tcps_established;
    uid_t uid = 501;
    std::uint8_t vflag = 0; // 0: from the addresses' family
    std::uint32_t length = record_size;
};

// Writes the value in host byte order, straight from memory; the vector must already hold at least
// at + 4 bytes.
void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Ports go in network byte order, high byte first: 7842 (0x1EA2) is written as 0x1E then 0xA2.
void put_port(std::vector<unsigned char>& out, std::size_t at, unsigned short port) {
    out[at] = static_cast<unsigned char>(port >> 8);
    out[at + 1] = static_cast<unsigned char>(port & 0xff);
}

void put_address(std::vector<unsigned char>& out, std::size_t at, net::ip::address const& a) {
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        std::memcpy(out.data() + at + 12, bytes.data(), 4); // the last 4 of 16
    } else {
        auto bytes = a.to_v6().to_bytes();
        std::memcpy(out.data() + at, bytes.data(), 16);
    }
}

// The header and the trailer share this shape: their own size in the first word, the record count
// in the second, zeros elsewhere.
std::vector<unsigned char> header(std::uint32_t count) {
    std::vector<unsigned char> out(xinpgen_size, 0);
    put32(out, 0, xinpgen_size);
    put32(out, 4, count);
    return out;
}

// Everything the reader should not look at is 0xa5, so a reader that strays outside the fields it
// needs reads values no test expects.
std::vector<unsigned char> encode(Record const& r) {
    // Filler where the reader must not look; at least the length field itself.
    std::vector<unsigned char> out(std::max<std::size_t>(r.length, 4), 0xa5);
    put32(out, 0, r.length);
    // A record shorter than min_record_size comes back as its length word and filler only, a
    // length the reader must refuse; length 0 still gets 4 bytes so that word fits.
    if (r.length < min_record_size) return out;
    put_port(out, foreign_port_at, r.foreign.port());
    put_port(out, local_port_at, r.local.port());
    // A nonzero vflag, such as inp_ipv4 | inp_ipv6 for a dual-stack listener, is written as given
    // instead of the family of the local address.
    out[vflag_at] = r.vflag != 0 ? r.vflag : (r.local.address().is_v4() ? inp_ipv4 : inp_ipv6);
    // Clears 32 bytes from the foreign slot so the 0xa5 filler does not show in the 12 bytes ahead
    // of an IPv4 address.
    std::memset(out.data() + foreign_address_at, 0, 32);
    put_address(out, foreign_address_at, r.foreign.address());
    put_address(out, local_address_at, r.local.address());
    put32(out, so_uid_at, r.uid);
    put32(out, t_state_at, static_cast<std::uint32_t>(r.state));
    return out;
}

// Header, records and trailer are laid end to end; with trailer false the list stops after the
// last record, which the reader must refuse as Truncated.
std::vector<unsigned char> blob(std::vector<Record> const& records, bool trailer = true) {
    auto out = header(static_cast<std::uint32_t>(records.size()));
    for (auto const& r : records) {
        auto bytes = encode(r);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (trailer) {
        auto end = header(static_cast<std::uint32_t>(records.size()));
        out.insert(out.end(), end.begin(), end.end());
    }
    return out;
}

// On a parse error the test is marked failed with the error's number, and an empty list is
// returned so later size checks fail instead of reading from an error.
std::vector<TcpSocket> parsed(std::vector<unsigned char> const& bytes) {
    auto sockets = parse(bytes);
    EXPECT_TRUE(sockets) << static_cast<int>(sockets.error());
    return sockets ? *sockets : std::vector<TcpSocket>{};
}

// The third record is a wildcard listener with a zero foreign end, and blob({}) is a header
// followed directly by a trailer, which must parse to no sockets.
TEST(Pcblist, ReadsEveryFieldOfEachRecord) {
    auto sockets = parsed(blob({
        {at("127.0.0.1", 50123), at("127.0.0.1", 7842), tcps_established, 501},
        {at("::1", 50124), at("::1", 7842), tcps_fin_wait_1, 0},
        {at("0.0.0.0", 7842), at("0.0.0.0", 0), tcps_listen, 502},
    }));
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].local, at("127.0.0.1", 50123));
    EXPECT_EQ(sockets[0].foreign, at("127.0.0.1", 7842));
    EXPECT_EQ(sockets[0].state, tcps_established);
    EXPECT_EQ(sockets[0].uid, 501u);
    EXPECT_EQ(sockets[1].local, at("::1", 50124));
    EXPECT_EQ(sockets[1].state, tcps_fin_wait_1);
    EXPECT_EQ(sockets[1].uid, 0u);
    EXPECT_EQ(sockets[2].local, at("0.0.0.0", 7842));
    EXPECT_EQ(sockets[2].uid, 502u);
    EXPECT_TRUE(parsed(blob({})).empty());
}

// The first record carries 64 bytes past the fields and the second only min_record_size; finding
// ports 3000 and 5000 shows the reader steps by each record's own length word, not a fixed stride.
TEST(Pcblist, StepsByEachRecordsOwnLength) {
    Record longer{at("127.0.0.1", 1000), at("127.0.0.1", 2000)};
    longer.length = record_size + 64;
    Record shortest{at("127.0.0.1", 3000), at("127.0.0.1", 4000)};
    shortest.length = min_record_size;
    auto sockets = parsed(blob({longer, shortest, {at("127.0.0.1", 5000), at("127.0.0.1", 6000)}}));
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[1].local.port(), 3000);
    EXPECT_EQ(sockets[2].local.port(), 5000);
}

// Each malformed input differs from one good single-record list by a single change.
TEST(Pcblist, RefusesMalformedLists) {
    auto const good = blob({{at("127.0.0.1", 1000), at("127.0.0.1", 2000)}});
    auto bad_header = good;
    // Any header whose size word is not xinpgen_size is refused as BadHeader.
    put32(bad_header, 0, 16);
    auto truncated = good;
    truncated.resize(good.size() - 100);
    Record too_short{at("127.0.0.1", 1000), at("127.0.0.1", 2000)};
    too_short.length = min_record_size - 4;
    Record zero{at("127.0.0.1", 1000), at("127.0.0.1", 2000)};
    zero.length = 0;
    auto overlong = good;
    // The first record's length word sits right after the header, at xinpgen_size; 8 bytes too
    // many push its end into the trailer.
    put32(overlong, xinpgen_size, record_size + 8); // runs into the trailer
    auto extra = good;
    extra.insert(extra.end(), 8, 0);
    auto bad_trailer = good;
    // Zeroes the size word of the trailer, which starts xinpgen_size bytes before the end.
    put32(bad_trailer, bad_trailer.size() - xinpgen_size, 0);
    struct Case {
        char const* name;
        std::vector<unsigned char> bytes;
        ParseError error;
    };
    Case const cases[] = {
        {"empty", {}, ParseError::Truncated},
        {"a header alone", header(0), ParseError::Truncated},
        {"a header of the wrong size", bad_header, ParseError::BadHeader},
        {"cut inside a record", truncated, ParseError::Truncated},
        {"a record too short for its fields", blob({too_short}), ParseError::BadRecord},
        {"a record of length 0", blob({zero}), ParseError::BadRecord},
        {"a record longer than what is left", overlong, ParseError::Truncated},
        // The last record then runs into the room a trailer needs.
        {"no trailer", blob({{at("127.0.0.1", 1), at("127.0.0.1", 2)}}, false),
         ParseError::Truncated},
        // The trailer is then read as a record, too short for one.
        {"bytes after the trailer", extra, ParseError::BadRecord},
        {"a trailer cut short", std::vector<unsigned char>(good.begin(), good.end() - 8),
         ParseError::Truncated},
        {"a trailer of the wrong size", bad_trailer, ParseError::MissingTrailer},
    };
    // Each case must fail with exactly the listed error, so a change in which check fires first
    // shows up here.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = parse(c.bytes);
        ASSERT_FALSE(sockets);
        EXPECT_EQ(sockets.error(), c.error);
    }
}

// A client seen from the server: its socket's own end is the peer, its remote end the server.
TEST(Pcblist, FindsTheClientsOwnSocketNotItsTwin) {
    // The endpoints are those the server sees: the client as peer, the server as its own end.
    auto const client = at("127.0.0.1", 50123);
    auto const server = at("127.0.0.1", 7842);
    auto sockets = parsed(blob({
        {server, client, tcps_established, 501}, // the accepted socket, the daemon's
        {client, server, tcps_established, 502}, // the client's
    }));
    // Both records join the same two endpoints in opposite directions; the lookup must take the
    // one whose local end is the client, uid 502.
    auto found = find_connected(sockets, client, server);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, 502u);
    // Only the twin: no client socket at all.
    auto twin_only = parsed(blob({{server, client, tcps_established, 501}}));
    EXPECT_FALSE(find_connected(twin_only, client, server));
    // Same ports, another address.
    EXPECT_FALSE(find_connected(sockets, at("127.0.0.2", 50123), server));
}

TEST(Pcblist, MatchesAddressesOfEitherFamilyAndMappedOnes) {
    struct Case {
        char const* name;
        Record record;
        tcp::endpoint client, server; // as the daemon's accepted socket reports them
        bool found;
    };
    Case const cases[] = {
        {"IPv4", {at("127.0.0.1", 5000), at("127.0.0.1", 7842)}, at("127.0.0.1", 5000),
         at("127.0.0.1", 7842), true},
        {"IPv6", {at("::1", 5000), at("::1", 7842)}, at("::1", 5000), at("::1", 7842), true},
        {"v4 client of a dual-stack server", {at("127.0.0.1", 5000), at("127.0.0.1", 7842)},
         at("::ffff:127.0.0.1", 5000), at("::ffff:127.0.0.1", 7842), true},
        {"a v6 socket holding mapped addresses",
         {at("::ffff:127.0.0.1", 5000), at("::ffff:127.0.0.1", 7842)}, at("127.0.0.1", 5000),
         at("127.0.0.1", 7842), true},
        {"IPv4 against ::1", {at("127.0.0.1", 5000), at("127.0.0.1", 7842)}, at("::1", 5000),
         at("::1", 7842), false},
        {"another server port", {at("127.0.0.1", 5000), at("127.0.0.1", 7843)},
         at("127.0.0.1", 5000), at("127.0.0.1", 7842), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = parsed(blob({c.record}));
        EXPECT_EQ(find_connected(sockets, c.client, c.server).has_value(), c.found);
    }
}

// The client has sent its FIN, so the record is not ESTABLISHED, yet find_connected still returns
// it with that state.
TEST(Pcblist, AHalfClosedClientIsFoundInItsOwnState) {
    auto const client = at("127.0.0.1", 50123);
    auto const server = at("127.0.0.1", 7842);
    auto sockets = parsed(blob({{client, server, tcps_fin_wait_1, 502}}));
    auto found = find_connected(sockets, client, server);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, tcps_fin_wait_1); // the owner lookup counts only ESTABLISHED
}

// In the first case the wildcard is listed before the exact address, so the exact match wins
// because it is more specific, not because it comes first.
TEST(Pcblist, FindsTheListenerForAnAddress) {
    Record exact{at("127.0.0.1", 9000), at("0.0.0.0", 0), tcps_listen, 501};
    Record any_v4{at("0.0.0.0", 9000), at("0.0.0.0", 0), tcps_listen, 502};
    Record dual{at("::", 9000), at("::", 0), tcps_listen, 503, inp_ipv4 | inp_ipv6};
    Record v6_only{at("::", 9000), at("::", 0), tcps_listen, 504, inp_ipv6};
    Record connected{at("127.0.0.1", 9000), at("127.0.0.1", 5000), tcps_established, 505};
    struct Case {
        char const* name;
        std::vector<Record> records;
        tcp::endpoint asked;
        std::optional<uid_t> uid;
    };
    Case const cases[] = {
        {"the exact address before the wildcard", {any_v4, exact}, at("127.0.0.1", 9000), 501},
        {"the IPv4 wildcard", {any_v4}, at("127.0.0.1", 9000), 502},
        {"a dual-stack wildcard takes IPv4", {dual}, at("127.0.0.1", 9000), 503},
        {"a dual-stack wildcard takes IPv6", {dual}, at("::1", 9000), 503},
        {"an IPv6-only wildcard does not take IPv4", {v6_only}, at("127.0.0.1", 9000), {}},
        {"a mapped address is IPv4", {exact}, at("::ffff:127.0.0.1", 9000), 501},
        {"another port", {exact, any_v4}, at("127.0.0.1", 9001), {}},
        {"another address", {exact}, at("127.0.0.2", 9000), {}},
        {"a connected socket is no listener", {connected}, at("127.0.0.1", 9000), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = parsed(blob(c.records));
        auto found = find_listener(sockets, c.asked);
        // Checking has_value first keeps the uid check from reading an empty optional.
        ASSERT_EQ(found.has_value(), c.uid.has_value());
        if (found) {
            EXPECT_EQ(found->uid, *c.uid);
        }
    }
}

TEST(Pcblist, ListsTheLoopbackAndWildcardListenersOfAPort) {
    auto sockets = parsed(blob({
        {at("127.0.0.1", 9000), at("0.0.0.0", 0), tcps_listen, 501},
        {at("::", 9000), at("::", 0), tcps_listen, 502, inp_ipv4 | inp_ipv6},
        {at("192.168.1.2", 9000), at("0.0.0.0", 0), tcps_listen, 503},
        {at("127.0.0.1", 9001), at("0.0.0.0", 0), tcps_listen, 504},
        {at("127.0.0.1", 9000), at("127.0.0.1", 5000), tcps_established, 505},
    }));
    auto found = listeners_on_port(sockets, 9000);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].uid, 501u);
    EXPECT_EQ(found[1].uid, 502u);
    EXPECT_EQ(found[1].local, at("::", 9000));
}

} // namespace
} // namespace orvantel_helper::util::pcblist

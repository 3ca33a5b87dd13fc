// The sender rules: the loopback address and local Host tests, the two origin forms, what a
// browser says of an Origin-less request, and the trusted-sender decision built from them with
// the kernel's answers (the client's OS user, who serves a loopback port) given by the test.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/sender.hpp"
#include "util/build_settings.hpp"

namespace orvantel_helper::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers are inserted rather than set, so a test can repeat one; the default target is in origin
// form.
Request make_request(Headers const& headers, std::string target = "/runs/x") {
    Request request{beast_http::verb::get, target, 11};
    for (auto const& [name, value] : headers) request.insert(name, value);
    return request;
}

// The kernel as a test describes it: whether the client is the user's, and which loopback ports
// the user alone serves. Counts the asking.
struct FakeKernel {
    // The answer to whether the client socket belongs to the current user.
    bool own_user = true;
    // Ports the user alone serves; the main table reassigns this same set for each row.
    std::set<std::uint16_t> own_ports{5173, 80};
    // Counts user lookups, so a test can check that the kernel is asked only when the headers
    // would admit the request.
    int user_asked = 0;
    // Records each port asked about, in order.
    std::vector<std::uint16_t> ports_asked;

    // The returned value holds a pointer to a static operations table and a void* to this object,
    // so the FakeKernel must outlive its use; each lambda casts self back to reach its state.
    SenderLookups lookups() {
        static SenderLookups::Ops const ops{
            [](void* self) {
                auto* k = static_cast<FakeKernel*>(self);
                ++k->user_asked;
                return k->own_user;
            },
            [](void* self, std::uint16_t port) {
                auto* k = static_cast<FakeKernel*>(self);
                k->ports_asked.push_back(port);
                return k->own_ports.contains(port);
            },
        };
        return SenderLookups(&ops, this);
    }
};

// The loopback peer used by every row unless a test substitutes a non-loopback address.
boost::asio::ip::tcp::endpoint loopback_peer() {
    return {boost::asio::ip::make_address("127.0.0.1"), 50000};
}

TEST(TrustedSender, OnlyTheUsersOwnPagesAndProgramsAreTrusted) {
    // The first configured web application origin, read from the build settings so the row follows
    // whatever value is built in.
    std::string const web_app(util::web_app_origins[0]);
    struct Case {
        char const* name;
        Headers headers;
        bool trusted;
    };
    // 5173 and 80 are served by the user alone; 8000 by another account or by nobody.
    std::vector<Case> const cases = {
        {"a local program", {{"Host", "127.0.0.1:7842"}}, true},
        {"no Host at all", {}, true},
        {"rebound Host", {{"Host", "evil.example:7842"}}, false},
        {"the user's dev server", {{"Origin", "http://localhost:5173"}}, true},
        {"the user's page over https", {{"Origin", "https://127.0.0.1:5173"}}, true},
        {"a port without a number is port 80", {{"Origin", "http://[::1]"}}, true},
        {"another account's page server", {{"Origin", "http://127.0.0.1:8000"}}, false},
        {"https without a port is 443, not the user's", {{"Origin", "https://localhost"}}, false},
        {"a port that is not a number", {{"Origin", "http://localhost:51x3"}}, false},
        {"a port out of range", {{"Origin", "http://localhost:65536"}}, false},
        {"port 0", {{"Origin", "http://localhost:0"}}, false},
        {"the web application", {{"Origin", web_app}}, true},
        {"a foreign origin", {{"Origin", "https://evil.example"}}, false},
        {"navigation typed by the user", {{"Sec-Fetch-Site", "none"}}, true},
        {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
        {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"same-site from the user's page",
         {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:5173/app/page?x=1"}},
         true},
        {"same-site from another account's page",
         {{"Sec-Fetch-Site", "Same-Site"}, {"Referer", "http://127.0.0.1:8000/"}},
         false},
        {"same-site from a sibling name",
         {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://attacker.localhost:5173/"}},
         false},
        {"same-site without a Referer", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"same-site with a Referer that is no URL",
         {{"Sec-Fetch-Site", "same-site"}, {"Referer", "localhost:5173"}},
         false},
    };
    // With neither Origin nor Sec-Fetch-Site, the request counts as a local program unless Host
    // names a foreign machine. An Origin passes when it is the web app, or a loopback origin whose
    // port (default 80 for http, 443 for https) the user serves. Sec-Fetch-Site none or
    // same-origin passes and cross-site fails. same-site needs a Referer URL with a loopback
    // origin on a port the user serves, and a name under localhost is not enough.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        // Set explicitly so every row relies on ports 5173 and 80 only.
        kernel.own_ports = {5173, 80};
        EXPECT_EQ(is_trusted_sender(make_request(c.headers), loopback_peer(), kernel.lookups()),
                  c.trusted);
        // Whatever the headers, another account's client is no trusted sender, nor a peer that
        // is not loopback.
        FakeKernel other;
        other.own_user = false;
        // A client owned by another user is refused on every row, even one the headers alone would
        // admit.
        EXPECT_FALSE(is_trusted_sender(make_request(c.headers), loopback_peer(), other.lookups()));
        // A non-loopback peer is refused even when the kernel answers are the user's own.
        EXPECT_FALSE(is_trusted_sender(make_request(c.headers),
                                       {boost::asio::ip::make_address("10.0.0.1"), 50000},
                                       kernel.lookups()));
    }
}

TEST(TrustedSender, TheKernelIsAskedOnlyWhenTheHeadersWouldAdmit) {
    struct Case {
        char const* name;
        Headers headers;
        int user_asked;
        std::vector<std::uint16_t> ports_asked;
    };
    // Headers that already refuse ask the kernel nothing. A local program asks only about the
    // user. A loopback origin or a same-site Referer also asks once about its port.
    std::vector<Case> const cases = {
        {"foreign origin", {{"Origin", "https://evil.example"}}, 0, {}},
        {"port that is no number", {{"Origin", "http://localhost:x"}}, 0, {}},
        {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 0, {}},
        {"local program", {}, 1, {}},
        {"loopback origin", {{"Origin", "http://localhost:5173"}}, 1, {5173}},
        {"same-site", {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://[::1]:9/"}}, 1, {9}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        (void)is_trusted_sender(make_request(c.headers), loopback_peer(), kernel.lookups());
        EXPECT_EQ(kernel.user_asked, c.user_asked);
        EXPECT_EQ(kernel.ports_asked, c.ports_asked);
    }
}

TEST(TrustedSender, AnAbsoluteFormTargetsAuthorityTakesThePlaceOfHost) {
    FakeKernel kernel;
    // The authority in an absolute-form target replaces the foreign Host, so this request is
    // trusted.
    auto const local = make_request({{"Host", "evil.example"}}, "http://127.0.0.1:7842/runs/x");
    EXPECT_EQ(request_host(local), "127.0.0.1:7842");
    EXPECT_TRUE(is_trusted_sender(local, loopback_peer(), kernel.lookups()));
    // The target's scheme is matched regardless of case, so this foreign authority replaces the
    // loopback Host and the request is refused.
    auto const rebound = make_request({{"Host", "127.0.0.1"}}, "HTTP://evil.example:7842/runs/x");
    EXPECT_EQ(request_host(rebound), "evil.example:7842");
    EXPECT_FALSE(is_trusted_sender(rebound, loopback_peer(), kernel.lookups()));
    EXPECT_EQ(request_host(make_request({{"Host", "localhost"}})), "localhost");
    // With no Host and an origin-form target there is no host at all, which the main table treats
    // as a local program.
    EXPECT_EQ(request_host(make_request({})), std::nullopt);
}

TEST(OriginForms, CorsEchoesExactLoopbackOriginsAndTheGuardReadsTheirPort) {
    struct Case {
        std::string_view origin;
        bool cors;
        std::optional<std::uint16_t> port; // the guard's form: the port to ask about
    };
    Case const cases[] = {
        {"http://localhost:5173", true, 5173},
        {"http://127.0.0.1", true, 80},
        {"https://[::1]", false, 443},
        {"https://localhost:8443", false, 8443},
        {"http://localhost:5173/path", false, 5173},
        {"http://localhost:abc", false, 0},
        {"http://127.0.0.2:5173", false, std::nullopt},
        {"http://localhost.evil.example", false, std::nullopt},
        {"HTTP://localhost", false, std::nullopt},
        {"null", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(cors_origin_accepted(c.origin), c.cors);
        EXPECT_EQ(loopback_origin_port(c.origin), c.port);
    }
}

TEST(LocalHost, AcceptedAndRefusedForms) {
    struct Case {
        std::string_view host;
        bool local;
    };
    // Same host table as in host_test.cpp, with the same accepted and refused forms.
    Case const cases[] = {
        {"localhost", true},
        {"LocalHost:7842", true},
        {"localhost.", true},
        {"localhost.:80", true},
        {"app.localhost", true},
        {"a-b.c.LOCALHOST", true},
        {"app.localhost.", true},
        {"127.0.0.1", true},
        {"127.0.0.1:7842", true},
        {"127.255.3.4", true},
        {"[::1]", true},
        {"[::1]:7842", true},
        {"[::ffff:127.0.0.1]", true},
        {"[::FFFF:127.9.8.7]:1", true},
        {"", false},
        {"0.0.0.0", false},
        {"0.0.0.0:7842", false},
        {"128.0.0.1", false},
        {"127.0.0.1.", false},
        {"127.0.0", false},
        {"127.0.0.1.2", false},
        {"127.0.0.256", false},
        {"127.0.0.01x", false},
        {"0177.0.0.1", false},
        {"localhost:", false},
        {"localhost:80a", false},
        {"localhost:-1", false},
        {"localhost..", false},
        {".localhost", false},
        {"a..localhost", false},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"mylocalhost", false},
        {"evil_localhost", false},
        {"[::1%lo]", false},
        {"[::2]", false},
        {"[::ffff:10.0.0.1]", false},
        {"[::1]x", false},
        {"[::1", false},
        {"::1", false},
        {"localhost\t", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_local_host(c.host), c.local);
    }
}

} // namespace
} // namespace orvantel_helper::http

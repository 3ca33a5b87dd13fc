/*
 * Feeds is_local_host a table of Host values and checks which of them it treats as naming this
 * machine; each row is traced by its input.
 */
#include <gtest/gtest.h>

#include "http/host.hpp"

namespace orvantel_helper::http {
namespace {

TEST(LocalHost, AcceptedAndRefusedForms) {
    struct Case {
        std::string_view host;
        bool local;
    };
    // Accepted are localhost and its subdomains in any case with at most one trailing dot,
    // 127.x.y.z in plain dotted decimal, and [::1] or an IPv4-mapped loopback in brackets, each
    // optionally followed by a numeric port. Refused are empty labels, octal-looking or
    // out-of-range octets, lookalike names, zone ids, bare IPv6, unclosed brackets, empty or
    // non-numeric ports and stray whitespace.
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

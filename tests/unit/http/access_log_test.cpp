// The access-log line: the client's path and Origin reach it escaped like any other data, whether
// the line takes the clean fast path or is escaped as a whole.
#include "http/access_log.hpp"
#include "http/target.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace orvantel_helper::http {
namespace {

TEST(AccessLog, PathAndOriginAreWrittenEscaped) {
    struct Case {
        std::string target;
        std::string origin; // empty: none
        std::string expected; // the line after its time stamp and level
    };
    Case const cases[] = {
        {"/health", "", "[helper] GET /health -> 200 (1.5µs) origin=- peer=127.0.0.1:5"},
        {"/runs/r%20x?token=secret", "http://localhost:3000",
         "[helper] GET /runs/r%20x -> 200 (1.5µs) origin=http://localhost:3000 peer=127.0.0.1:5"},
        {"/caf\xC3\xA9", "", "[helper] GET /caf\xC3\xA9 -> 200 (1.5µs) origin=- peer=127.0.0.1:5"},
        {"/a\xC2\x9B" "b", "", "[helper] GET /a\\u{9b}b -> 200 (1.5µs) origin=- peer=127.0.0.1:5"},
        {"/bad\xFF", "", "[helper] GET /bad\xEF\xBF\xBD -> 200 (1.5µs) origin=- peer=127.0.0.1:5"},
        {"/x", "http://a\tb", "[helper] GET /x -> 200 (1.5µs) origin=http://a\\x09b peer=127.0.0.1:5"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        Request request{beast_http::verb::get, c.target, 11};
        if (!c.origin.empty()) request.set(beast_http::field::origin, c.origin);
        testing::LogCapture capture;
        log_access(request, target_path(request.target()), "127.0.0.1:5", 200, std::chrono::nanoseconds(1500));
        auto text = capture.finish();
        auto at = text.find("[helper]");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at), c.expected + "\n");
    }
}

} // namespace
} // namespace orvantel_helper::http

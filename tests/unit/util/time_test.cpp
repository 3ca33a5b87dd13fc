/*
 * Checks the time formatters against fixed expected texts: elapsed durations, RFC 3339 stamps at
 * two precisions, and HTTP dates written into a fixed-size buffer, including one taken from the
 * current clock.
 */
#include "util/time.hpp"

#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

using namespace std::chrono;

TEST(Time, ElapsedText) {
    struct Case {
        nanoseconds d;
        std::string_view text;
    };
    // Each duration is shown in the largest unit it reaches, with only the digits needed: 412500
    // ns becomes 412.5 in microseconds, while 1000000001 ns keeps all nine fraction digits in
    // seconds.
    Case const cases[] = {{nanoseconds(120), "120ns"},
                          {nanoseconds(0), "0ns"},
                          {nanoseconds(850000), "850\xC2\xB5s"},
                          {nanoseconds(412500), "412.5\xC2\xB5s"},
                          {nanoseconds(1234567), "1.234567ms"},
                          {nanoseconds(1000000), "1ms"},
                          {nanoseconds(2500000000), "2.5s"},
                          {nanoseconds(1000000001), "1.000000001s"},
                          {nanoseconds(1001), "1.001\xC2\xB5s"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_elapsed(c.d), c.text);
    }
}

TEST(Time, Rfc3339) {
    // At millisecond precision the 123456 microseconds are cut, not rounded, to .123.
    auto t = system_clock::time_point(seconds(1738314902)) + microseconds(123456);
    EXPECT_EQ(rfc3339_millis(t), "2025-01-31T09:15:02.123Z");
    EXPECT_EQ(rfc3339_micros(t), "2025-01-31T09:15:02.123456Z");
    EXPECT_EQ(rfc3339_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Time, HttpDate) {
    struct Case {
        std::time_t t;
        std::string_view text;
    } const cases[] = {{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                       {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                       {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                       {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The writer fills all http_date_size bytes with no terminator, so the whole buffer is
        // compared.
        char out[http_date_size];
        write_http_date(c.t, out);
        EXPECT_EQ(std::string_view(out, sizeof out), c.text);
    }
    // Now, as the head writer takes it: the same text as formatting the clock's second.
    auto const before = std::time(nullptr);
    // The clock's second may tick during the call, so the text must match either the second read
    // just before it or the one read just after it.
    auto const now = std::string(http_date_now());
    auto const after = std::time(nullptr);
    char first[http_date_size], last[http_date_size];
    write_http_date(before, first);
    write_http_date(after, last);
    EXPECT_TRUE(now == std::string_view(first, sizeof first) ||
                now == std::string_view(last, sizeof last))
        << now;
}

} // namespace
} // namespace orvantel_helper::util

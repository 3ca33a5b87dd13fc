/*
 * Writes instants and durations into caller buffers with hand-written digit loops. RFC 3339
 * timestamps reuse a per-thread cache of the text up to the seconds, HTTP dates are rebuilt at
 * most once a second per thread, and elapsed times are shown in the largest unit that fits. The
 * string-returning functions wrap these buffer writers. rfc3339_millis shortens the six-digit form
 * instead of formatting the time a second time.
 */
#include "util/time.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

namespace orvantel_helper::util {

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
    // The microsecond form cut after its third digit: fmt spent about 5,000 instructions on each
    // POST /runs writing this.
    char buffer[32];
    auto const n = write_rfc3339_micros(t, buffer);
    // The six-digit form is 27 bytes, with the fraction at 20..25 and 'Z' at 26. The 'Z' is moved
    // to index 23, right after three digits, and 24 bytes are kept.
    buffer[n - 4] = 'Z';
    return std::string(buffer, n - 3);
}

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
    char buffer[32];
    return std::string(buffer, write_rfc3339_micros(t, buffer));
}

namespace {

// Fills the field right to left, padding on the left with zeros. A value with more digits than
// `width` keeps only its low digits.
char* write_digits(std::uint64_t value, int width, char* out) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Builds the digits in reverse in tmp, which holds the 20 digits of the largest uint64. The
// do-while loop makes zero come out as "0".
char* write_number(std::uint64_t value, char* out) {
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = tmp[--n];
    return out;
}

} // namespace

std::size_t write_rfc3339_micros(std::chrono::system_clock::time_point t, char* out) {
    using namespace std::chrono;
    // Holds the whole second that cached_prefix was built for. The prefix has no terminating NUL:
    // exactly 20 bytes are copied.
    thread_local long long cached_second = -1;
    thread_local char cached_prefix[20]; // "YYYY-MM-DDTHH:MM:SS."
    auto since = t.time_since_epoch();
    auto secs = floor<seconds>(since);
    // Floors to whole seconds, so every instant in the same second reuses the prefix and calls
    // gmtime_r only once.
    if (secs.count() != cached_second) {
        std::time_t tt = static_cast<std::time_t>(secs.count());
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char* p = cached_prefix;
        p = write_digits(static_cast<std::uint64_t>(tm.tm_year + 1900), 4, p);
        *p++ = '-';
        p = write_digits(static_cast<std::uint64_t>(tm.tm_mon + 1), 2, p);
        *p++ = '-';
        p = write_digits(static_cast<std::uint64_t>(tm.tm_mday), 2, p);
        *p++ = 'T';
        p = write_digits(static_cast<std::uint64_t>(tm.tm_hour), 2, p);
        *p++ = ':';
        p = write_digits(static_cast<std::uint64_t>(tm.tm_min), 2, p);
        *p++ = ':';
        p = write_digits(static_cast<std::uint64_t>(tm.tm_sec), 2, p);
        *p++ = '.';
        cached_second = secs.count();
    }
    std::memcpy(out, cached_prefix, sizeof cached_prefix);
    // The fraction is whatever is left after the floored seconds, so it stays in 0..999999 and
    // fits the six-digit field.
    auto micros = duration_cast<microseconds>(since - secs).count();
    char* p = write_digits(static_cast<std::uint64_t>(micros), 6, out + sizeof cached_prefix);
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
}

void write_http_date(std::time_t t, char* out) {
    // Each name is three letters with no separators, so tm_wday 0..6 and tm_mon 0..11 index them
    // at three times their value.
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::memcpy(out, days + 3 * tm.tm_wday, 3);
    out[3] = ',';
    out[4] = ' ';
    char* p = write_digits(static_cast<std::uint64_t>(tm.tm_mday), 2, out + 5);
    *p++ = ' ';
    std::memcpy(p, months + 3 * tm.tm_mon, 3);
    p += 3;
    *p++ = ' ';
    p = write_digits(static_cast<std::uint64_t>(tm.tm_year + 1900), 4, p);
    *p++ = ' ';
    p = write_digits(static_cast<std::uint64_t>(tm.tm_hour), 2, p);
    *p++ = ':';
    p = write_digits(static_cast<std::uint64_t>(tm.tm_min), 2, p);
    *p++ = ':';
    p = write_digits(static_cast<std::uint64_t>(tm.tm_sec), 2, p);
    // The fields add up to 3+2+2+1+3+1+4+1+2+1+2+1+2+4 = 29 bytes, which is http_date_size. No NUL
    // is written.
    std::memcpy(p, " GMT", 4);
}

std::string_view http_date_now() {
    // Every answer carries it: a clock read per answer (time(2), served without a system call)
    // and gmtime_r only when the second has changed.
    thread_local std::time_t shown = -1;
    thread_local char text[http_date_size];
    auto const now = std::time(nullptr);
    if (now != shown) {
        write_http_date(now, text);
        shown = now;
    }
    return {text, http_date_size};
}

std::size_t write_elapsed(std::chrono::nanoseconds d, char* out) {
    // A negative duration is shown as "0ns".
    std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    std::uint64_t unit = 1;
    int width = 0; // digits of the remainder at full precision
    std::string_view suffix = "ns";
    if (ns >= 1000000000) {
        unit = 1000000000, width = 9, suffix = "s";
    } else if (ns >= 1000000) {
        unit = 1000000, width = 6, suffix = "ms";
    } else if (ns >= 1000) {
        unit = 1000, width = 3, suffix = "\xC2\xB5s";
    }
    // For 1234567 ns the unit is 1000000, so "1" is written and then the remainder 234567 as six
    // digits, giving "1.234567ms". For 1500 ns the output is "1" then ".500", cut to ".5", then
    // "µs".
    char* p = write_number(ns / unit, out);
    if (std::uint64_t rest = ns % unit; rest != 0) {
        *p++ = '.';
        // The remainder is zero-padded to the unit's full width first, so leading zeros stay. Only
        // the trailing zeros are dropped afterwards; 1005 ns becomes "1.005µs".
        char* digits = p;
        p = write_digits(rest, width, p);
        while (p > digits && p[-1] == '0') --p;
    }
    std::memcpy(p, suffix.data(), suffix.size());
    p += suffix.size();
    return static_cast<std::size_t>(p - out);
}

std::string format_elapsed(std::chrono::nanoseconds d) {
    char buffer[32];
    return std::string(buffer, write_elapsed(d, buffer));
}

} // namespace orvantel_helper::util

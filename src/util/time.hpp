#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace orvantel_helper::util {

// RFC 3339 in UTC with exactly three fractional digits: 2025-01-31T09:15:02.123Z.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with exactly six fractional digits, as log lines show it.
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// Appends the six-digit RFC 3339 form to `out` without allocating; the date part is cached per
// thread and recomputed once a second. Returns the number of bytes written (27).
std::size_t write_rfc3339_micros(std::chrono::system_clock::time_point t, char* out);

// The length of an HTTP date (RFC 9110 IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t http_date_size = 29;

// Writes the HTTP date of `t` (UTC) into `out` (http_date_size bytes).
void write_http_date(std::time_t t, char* out);

// The HTTP date of now, formatted at most once a second on each thread; the view stays valid on
// this thread until the next call.
std::string_view http_date_now();

// A duration the way the access log shows it: the largest unit of s, ms, µs, ns whose value is at
// least 1, then the remainder's digits down to nanoseconds without trailing zeros (1.234567ms).
std::string format_elapsed(std::chrono::nanoseconds d);

// The same text written into `out` (at least 32 bytes); returns its length.
std::size_t write_elapsed(std::chrono::nanoseconds d, char* out);

} // namespace orvantel_helper::util

#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace orvantel_helper::util {

// RFC 3339 in UTC with exactly three fractional digits: 2025-01-31T09:15:02.123Z.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with exactly six fractional digits, as log lines show it.
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// Appends the six-digit RFC 3339 form to `out` without allocating; the date part is cached per
// thread and recomputed once a second. Returns the number of bytes written (27).
std::size_t write_rfc3339_micros(std::chrono::system_clock::time_point t, char* out);

// A duration the way the access log shows it: the largest unit of s, ms, µs, ns whose value is at
// least 1, then the remainder's digits down to nanoseconds without trailing zeros (1.234567ms).
std::string format_elapsed(std::chrono::nanoseconds d);

// The same text written into `out` (at least 32 bytes); returns its length.
std::size_t write_elapsed(std::chrono::nanoseconds d, char* out);

} // namespace orvantel_helper::util

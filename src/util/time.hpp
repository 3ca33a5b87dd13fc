#pragma once

#include <chrono>
#include <string>

namespace orvantel_helper::util {

// RFC 3339 in UTC with exactly three fractional digits: 2025-01-31T09:15:02.123Z.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with exactly six fractional digits, as log lines show it.
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// A duration the way the access log shows it: the largest unit of s, ms, µs, ns whose value is at
// least 1, then the remainder's digits down to nanoseconds without trailing zeros (1.234567ms).
std::string format_elapsed(std::chrono::nanoseconds d);

} // namespace orvantel_helper::util

#include "util/time.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace orvantel_helper::util {

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t, int digits) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    auto secs = floor<seconds>(since);
    auto frac = duration_cast<nanoseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    long long scaled = digits == 3 ? frac / 1000000 : frac / 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, scaled, digits);
}

} // namespace

std::string rfc3339_millis(std::chrono::system_clock::time_point t) { return rfc3339(t, 3); }

std::string rfc3339_micros(std::chrono::system_clock::time_point t) { return rfc3339(t, 6); }

std::string format_elapsed(std::chrono::nanoseconds d) {
    std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    std::uint64_t unit = 1;
    int width = 0; // digits of the remainder at full precision
    char const* suffix = "ns";
    if (ns >= 1000000000) {
        unit = 1000000000, width = 9, suffix = "s";
    } else if (ns >= 1000000) {
        unit = 1000000, width = 6, suffix = "ms";
    } else if (ns >= 1000) {
        unit = 1000, width = 3, suffix = "\xC2\xB5s";
    }
    std::uint64_t whole = ns / unit, rest = ns % unit;
    if (rest == 0) return fmt::format("{}{}", whole, suffix);
    std::string digits = fmt::format("{:0{}}", rest, width);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, suffix);
}

} // namespace orvantel_helper::util

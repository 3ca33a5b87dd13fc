/*
 * Decides whether a Host header value names this machine's loopback. It first tries the two
 * commonest spellings by prefix alone, then bracketed IPv6 forms. Last comes a name or dotted IPv4
 * address, each with an optional port of digits.
 */
#include "http/host.hpp"

#include "util/text.hpp"

namespace orvantel_helper::http {

namespace {

// Empty is not digits, so a port separator with nothing after it ("localhost:") is refused.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) { return util::equals_ignoring_ascii_case(a, b); }

// a.b.c.d with each part 0..255 in decimal; true when it is in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view text) {
    int first = -1;
    for (int part = 0; part < 4; ++part) {
        auto dot = text.find('.');
        // Parts 0 to 2 must end at a dot and part 3 must not. "127.0.0" fails at part 2 for lack
        // of a dot, and "127.0.0.1.2" fails at part 3 because a dot remains.
        if ((part < 3) == (dot == std::string_view::npos)) return false; // exactly three dots
        auto digits = text.substr(0, dot);
        // At most three digits keeps the value under 1000 before the 255 check. "0127" is refused,
        // while "010" reads as 10.
        if (!is_digits(digits) || digits.size() > 3) return false;
        int value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        if (value > 255) return false;
        if (part == 0) first = value;
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return first == 127;
}

// localhost, or labels of letters, digits and hyphens ending in ".localhost"; one trailing dot.
bool is_localhost_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    constexpr std::string_view suffix = ".localhost";
    if (iequals(name, "localhost")) return true;
    if (name.size() <= suffix.size() || !iequals(name.substr(name.size() - suffix.size()), suffix))
        return false;
    auto labels = name.substr(0, name.size() - suffix.size());
    // previous starts as '.' so a leading dot counts as an empty label. The final check refuses a
    // dot right before ".localhost", as in "a..localhost".
    char previous = '.';
    for (char c : labels) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return previous != '.';
}

} // namespace

bool is_local_host(std::string_view host) {
    // The names every local client sends, decided without parsing: parsing "127.0.0.1" cost
    // /health about 250 instructions.
    for (std::string_view common : {"127.0.0.1", "localhost"}) {
        if (!host.starts_with(common)) continue;
        auto rest = host.substr(common.size());
        if (rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)))) return true;
    }
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) return false;
        auto inside = host.substr(1, close - 1);
        if (inside == "::1") return true;
        constexpr std::string_view mapped = "::ffff:";
        // Only the "::ffff:" prefix, in any case, is parsed further. A zone such as "::1%lo"
        // matches neither form and is refused.
        return inside.size() > mapped.size() && iequals(inside.substr(0, mapped.size()), mapped) &&
               is_loopback_ipv4(inside.substr(mapped.size()));
    }
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    // find gives the first colon, so an unbracketed "::1" leaves ":1" after it, which is not
    // digits, and is refused.
    if (colon != std::string_view::npos && !is_digits(host.substr(colon + 1))) return false;
    if (name.empty()) return false;
    return is_loopback_ipv4(name) || is_localhost_name(name);
}

} // namespace orvantel_helper::http

/*
 * Splits a request target into its path, authority and query, and turns a query string into
 * decoded name/value pairs. Target keeps views taken by target_path and target_query, and decodes
 * the query through decode_query only when query() is first called. decode_query cuts pieces on
 * '&' and '=', then runs percent_decode with '+' as space and util::utf8_lossy on each part;
 * query_param and query_count search the resulting pairs.
 */
#include "http/target.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace orvantel_helper::http {

namespace {

// The part of an absolute-form target after its scheme, or nothing.
std::optional<std::string_view> after_scheme(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"})
        if (target.size() >= scheme.size() &&
            util::equals_ignoring_ascii_case(target.substr(0, scheme.size()), scheme))
            return target.substr(scheme.size());
    return std::nullopt;
}

} // namespace

Target::Target(std::string_view raw) : path_(target_path(raw)), query_(target_query(raw)) {}

QueryPairs const& Target::query() const {
    // Decoded once; later calls return the same pairs, and the reference stays valid for the
    // Target's lifetime.
    if (!pairs_) pairs_ = std::make_unique<QueryPairs>(decode_query(query_));
    return *pairs_;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two characters after '%': "a%2Bb+c" gives "a+b c" because a decoded '+'
        // is pushed as is, while "%4" or "%zz" is copied literally.
        if (c == '%' && i + 2 < text.size()) {
            int hi = util::hex_digit_value(text[i + 1]), lo = util::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        if (auto rest = after_scheme(target)) {
            auto path = rest->substr(0, rest->find_first_of("?#"));
            auto slash = path.find('/');
            return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    }
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    auto rest = after_scheme(target);
    if (!rest) return std::nullopt;
    return rest->substr(0, rest->find_first_of("/?#"));
}

std::string_view target_query(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

QueryPairs decode_query(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y"): empty pieces are skipped and only the
        // first '=' splits.
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto name = piece.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(util::utf8_lossy(percent_decode(name, true)),
                           util::utf8_lossy(percent_decode(value, true)));
    }
    return pairs;
}

std::optional<std::string> query_param(QueryPairs const& pairs, std::string_view name) {
    // Scanning from the end makes the last repeat of a name win.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

std::size_t query_count(QueryPairs const& pairs, std::string_view name) {
    std::size_t n = 0;
    for (auto const& p : pairs) n += p.first == name;
    return n;
}

} // namespace orvantel_helper::http

// Query and path decoding fed raw request targets: percent_decode, the path/query split,
// the decoded query pairs with query_param and query_count, and the router's match on the real route table,
// each compared with the rules written out on their own here.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/target.hpp"
#include "http/router.hpp"
#include "routes/table.hpp"
#include "util/utf8.hpp"

namespace {

using namespace orvantel_helper;
using fuzz::check;
using Verb = http::beast_http::verb;

// The first input byte picks one of these eight verbs by modulo, so both verbs a route accepts and
// verbs it refuses reach the router.
Verb const verbs[] = {Verb::get,  Verb::head,  Verb::post,  Verb::put,
                      Verb::delete_, Verb::patch, Verb::options, Verb::trace};

// A '%' followed by two hex digits becomes that byte, and any other '%' stays as it is. '+'
// becomes a space only when plus_as_space is set. For example, "a%2Bb+c" gives "a+b c" with
// plus_as_space set, and "%4" and "%zz" stay unchanged.
std::string expected_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Two hex digits parse to a value from 0 to 255, which then fits a char as one byte.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 3;
        } else {
            out += plus_as_space && text[i] == '+' ? ' ' : text[i];
            ++i;
        }
    }
    return out;
}

// Always yields at least one piece, and empty pieces are kept. An empty text gives one empty
// piece, and "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// The fields of the router's answer that are compared. The default is NotFound, which is returned
// when no pattern matches.
struct Expected {
    http::RouteMatch::Kind kind = http::RouteMatch::Kind::NotFound;
    std::string_view name;
    std::string allow;
    std::string raw_id, raw_path;
};

// Matches by comparing segment lists: a fixed pattern equals the path; a pattern with ":id" has
// as many segments, each fixed one equal and each capture non-empty; "*path" takes everything (at
// least one character) after its prefix. Fixed patterns win over captures, captures over it.
Expected expected_match(Verb verb, std::string_view path) {
    auto const table = routes::table();
    // Patterns are tried by rank: fixed first, then ones with ':' captures, then '*' wildcards.
    // Within a rank, table order decides, and the first pattern that matches settles the answer.
    for (int rank = 0; rank < 3; ++rank) {
        std::vector<std::string_view> seen;
        for (auto const& route : table.rows) {
            auto pattern = route.pattern;
            int r = pattern.find('*') != std::string_view::npos   ? 2
                    : pattern.find(':') != std::string_view::npos ? 1
                                                                  : 0;
            // Several rows can share a pattern, one per verb, so each pattern is tried once here
            // and its rows are gathered after a match.
            if (r != rank || std::find(seen.begin(), seen.end(), pattern) != seen.end()) continue;
            seen.push_back(pattern);
            Expected e;
            bool match = false;
            if (rank == 0) {
                match = path == pattern;
            } else if (rank == 1) {
                // Both sides are split after the leading character. "/runs/:id" gives "runs" and
                // ":id", and "/runs/a%2Fb" still has two segments because decoding comes later.
                auto want = split(pattern.substr(1), '/');
                if (path.starts_with('/')) {
                    auto got = split(path.substr(1), '/');
                    match = got.size() == want.size();
                    for (std::size_t i = 0; match && i < want.size(); ++i) {
                        if (want[i].starts_with(':')) {
                            match = !got[i].empty();
                            // The capture is kept undecoded, and the caller decodes it only when
                            // the route is found.
                            e.raw_id = std::string(got[i]);
                        } else {
                            match = got[i] == want[i];
                        }
                    }
                }
            } else {
                auto prefix = pattern.substr(0, pattern.find('*'));
                // Strictly longer than the prefix, so the wildcard part is never empty.
                match = path.size() > prefix.size() && path.starts_with(prefix);
                if (match) e.raw_path = std::string(path.substr(prefix.size()));
            }
            if (!match) continue;
            std::vector<http::Route const*> rows;
            for (auto const& row : table.rows)
                if (row.pattern == pattern) rows.push_back(&row);
            // A row for the exact verb wins. Failing that, HEAD falls back to a GET row, and after
            // that a row with no verb takes any method.
            http::Route const* chosen = nullptr;
            for (auto const* row : rows)
                if (!chosen && row->verb == verb) chosen = row;
            for (auto const* row : rows)
                if (!chosen && verb == Verb::head && row->verb == Verb::get) chosen = row;
            for (auto const* row : rows)
                if (!chosen && !row->verb) chosen = row;
            if (chosen) {
                e.kind = http::RouteMatch::Kind::Found;
                e.name = chosen->name;
            } else {
                // Reached only when no row lacks a verb, so each row dereferenced below has one.
                // The Allow list follows row order and adds HEAD after each GET.
                e.kind = http::RouteMatch::Kind::MethodNotAllowed;
                for (auto const* row : rows) {
                    if (!e.allow.empty()) e.allow += ',';
                    e.allow += std::string(http::beast_http::to_string(*row->verb));
                    if (row->verb == Verb::get) e.allow += ",HEAD";
                }
            }
            // A MethodNotAllowed answer also ends the search, so a lower-ranked pattern is never
            // tried once a higher one matches the path.
            return e;
        }
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Built once from the route table and reused for every input.
    static http::Router const router(routes::table());
    if (size < 1) return 0;
    auto const verb = verbs[data[0] % std::size(verbs)];
    // The bytes after the verb byte form the raw request target.
    std::string_view target(reinterpret_cast<char const*>(data + 1), size - 1);

    for (bool plus : {false, true})
        check(http::percent_decode(target, plus) == expected_decode(target, plus),
              "percent_decode differs from the rule");

    auto path = http::target_path(target);
    auto query = http::target_query(target);
    check(path.find('?') == std::string_view::npos, "the path holds a '?'");
    // A shorter path means the target was split at its first '?', so path, '?' and query must
    // rebuild the target byte for byte.
    if (path.size() < target.size())
        check(std::string(path) + "?" + std::string(query) == target, "path and query lose bytes");
    else
        check(query.empty(), "a query without a '?'");

    http::Target const parsed(target);
    check(parsed.path() == path && parsed.query_text() == query, "Target splits another way");
    auto const& pairs = parsed.query();
    std::vector<std::pair<std::string, std::string>> expected_pairs;
    // Pieces are split on '&' and empty ones are dropped. The name runs to the first '=' and the
    // value follows it, with a missing '=' giving an empty value. Both are decoded with '+' as
    // space and then made valid UTF-8. For example, "a=1&&b" gives ("a","1") and ("b","").
    for (auto piece : split(query, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        expected_pairs.emplace_back(util::utf8_lossy(expected_decode(piece.substr(0, eq), true)),
                                    util::utf8_lossy(expected_decode(value, true)));
    }
    check(pairs == expected_pairs, "the query pairs differ from the rule");
    for (auto const& [name, value] : pairs) {
        check(util::is_valid_utf8(name) && util::is_valid_utf8(value), "a pair is not UTF-8");
        std::size_t count = 0;
        std::optional<std::string> last;
        // Counts every pair with this name and keeps the value of the last one, which query_param
        // must return.
        for (auto const& [n, v] : pairs)
            if (n == name) ++count, last = v;
        check(http::query_count(pairs, name) == count, "query_count is wrong");
        check(http::query_param(pairs, name) == last, "query_param is not the last value");
    }

    auto match = router.match(verb, path);
    auto expected = expected_match(verb, path);
    check(match.kind == expected.kind, "the router picks another kind of answer");
    if (match.kind == http::RouteMatch::Kind::MethodNotAllowed)
        check(match.allow == expected.allow, "the Allow list differs");
    if (match.kind != http::RouteMatch::Kind::Found) return 0;
    check(match.route->name == expected.name, "the router picks another route");
    // Captures are decoded without treating '+' as space. For a route without captures, both raw
    // strings stay empty.
    auto id = http::percent_decode(expected.raw_id, false);
    auto rest = http::percent_decode(expected.raw_path, false);
    check(match.params.id == id && match.params.path == rest, "a capture is decoded wrongly");
    bool const valid = util::is_valid_utf8(id) && util::is_valid_utf8(rest);
    // invalid_capture must be set exactly when either decoded capture is not valid UTF-8.
    check(match.invalid_capture.has_value() == !valid, "invalid UTF-8 in a capture is missed");
    return 0;
}

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request target, read once for everything that looks at it: the router and the access log
// (the path), the Host check (the authority of an absolute-form target), and the route checks,
// admission and handlers (the query's decoded pairs).
namespace orvantel_helper::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A request target split into its parts. The query is decoded at the first asking and kept, so a
// request whose check, admission and handler all read it decodes it once; a request that never
// asks (most) never pays for it. Views into the target it was made from, which must outlive it.
// Not shared between threads.
class Target {
public:
    Target() = default;
    explicit Target(std::string_view raw);

    // The path without the query string; for an absolute-form target, the path after its
    // authority ("/" when it has none).
    std::string_view path() const { return path_; }
    // The query string without "?", empty when there is none.
    std::string_view query_text() const { return query_; }
    // The query as decoded name/value pairs in order; bytes that are not UTF-8 become U+FFFD.
    QueryPairs const& query() const;

private:
    std::string_view path_;
    std::string_view query_;
    mutable std::unique_ptr<QueryPairs> pairs_; // decoded at the first query()
};

// Decodes %XX escapes (a malformed escape is kept as it stands); with plus_as_space a "+" becomes a
// space, as in query strings. The result is raw bytes and may not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The request target's path, without the query string. An absolute-form target
// ("http://host:port/path?query", which a server must accept) is routed by its path: "/" when it
// has none.
std::string_view target_path(std::string_view target);
// The authority of an absolute-form target (http or https, any case), which takes the place of
// the Host field; nothing for the usual origin form.
std::optional<std::string_view> target_authority(std::string_view target);
// The query string without "?", empty when there is none.
std::string_view target_query(std::string_view target);

// A query string (without "?") as decoded name/value pairs in order.
QueryPairs decode_query(std::string_view query);

// A parameter's value as a map of the pairs holds it: the last one given.
std::optional<std::string> query_param(QueryPairs const& pairs, std::string_view name);

// How many times a parameter is given (typed query records refuse repeats).
std::size_t query_count(QueryPairs const& pairs, std::string_view name);

} // namespace orvantel_helper::http

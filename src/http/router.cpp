/*
 * Matches request paths to routes. The constructor groups table rows by pattern into PathEntry
 * records with split segments, a rank and a precomputed Allow list, then orders them fixed,
 * capture, wildcard. match walks that order, and the first entry whose pattern fits the path
 * decides the answer. Entries point into the caller's table, which must outlive the router.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/target.hpp"
#include "util/utf8.hpp"

namespace orvantel_helper::http {

namespace {

// Example: "/runs/:id" gives ["runs", ":id"], and "/" gives one empty segment.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

} // namespace

Router::Router(RouteTable table) : Router(table.rows) { admit_ = table.admit; }

Router::Router(std::span<Route const> table) {
    for (auto const& route : table) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](PathEntry const& e) { return e.pattern == route.pattern; });
        if (it == entries_.end()) {
            PathEntry entry;
            entry.pattern = route.pattern;
            entry.segments = split_segments(route.pattern);
            for (auto seg : entry.segments) {
                // A wildcard anywhere sets rank 2, and max keeps a later capture from lowering it.
                if (seg.starts_with(':')) entry.rank = std::max(entry.rank, 1);
                if (seg.starts_with('*')) entry.rank = 2;
            }
            entries_.push_back(std::move(entry));
            it = std::prev(entries_.end());
        }
        it->routes.push_back(&route);
    }
    for (auto& entry : entries_) {
        std::string allow;
        for (auto const* route : entry.routes) {
            if (!route->verb) continue;
            if (!allow.empty()) allow += ',';
            allow += beast_http::to_string(*route->verb);
            // Example: GET and DELETE rows on one pattern give "GET,HEAD,DELETE". Rows for any
            // method add nothing.
            if (*route->verb == beast_http::verb::get) allow += ",HEAD";
        }
        entry.allow = std::move(allow);
    }
    // stable_sort keeps registration order within a rank, so earlier patterns of equal rank are
    // tried first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](PathEntry const& a, PathEntry const& b) { return a.rank < b.rank; });
}

bool Router::matches(PathEntry const& entry, std::string_view path, RouteParams& params) const {
    // A fixed pattern is compared whole, leading slash included, so "/health" matches only
    // "/health".
    if (entry.rank == 0) return path == entry.pattern;
    if (path.empty() || path.front() != '/') return false;
    path.remove_prefix(1);
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
        auto seg = entry.segments[i];
        if (i > 0) {
            if (path.empty() || path.front() != '/') return false;
            path.remove_prefix(1);
        }
        if (seg.starts_with('*')) {
            if (path.empty()) return false;
            // The wildcard takes the rest of the path, slashes included, and must not be empty.
            params.path = std::string(path);
            return true;
        }
        auto end = std::min(path.find('/'), path.size());
        auto piece = path.substr(0, end);
        if (seg.starts_with(':')) {
            // Trace: "/runs/:id/log" against "/runs/42/log" sets id to "42", while "/runs//log"
            // fails on the empty piece.
            if (piece.empty()) return false;
            params.id = std::string(piece);
        } else if (piece != seg) {
            return false;
        }
        path.remove_prefix(end);
    }
    // Leftover text, such as a trailing slash, means no match.
    return path.empty();
}

RouteMatch Router::match(beast_http::verb verb, std::string_view path) const {
    RouteMatch result;
    for (auto const& entry : entries_) {
        RouteParams params;
        if (!matches(entry, path, params)) continue;
        Route const* chosen = nullptr;
        Route const* any = nullptr;
        Route const* get = nullptr;
        for (auto const* route : entry.routes) {
            if (!route->verb) any = any ? any : route;
            else if (*route->verb == verb) chosen = chosen ? chosen : route;
            else if (*route->verb == beast_http::verb::get) get = get ? get : route;
        }
        // HEAD falls back to the path's GET route, then to an any-method route.
        if (!chosen && verb == beast_http::verb::head) chosen = get;
        if (!chosen) chosen = any;
        // The first entry whose pattern fits decides. A wrong verb there gives 405 even if a later
        // pattern would accept the verb.
        if (!chosen) {
            result.kind = RouteMatch::Kind::MethodNotAllowed;
            result.allow = entry.allow;
            return result;
        }
        result.kind = RouteMatch::Kind::Found;
        result.route = chosen;
        for (auto* capture : {&params.id, &params.path}) {
            if (capture->empty()) continue;
            auto decoded = percent_decode(*capture, false);
            // Every capture is decoded, but only the first one that is not UTF-8 is recorded.
            if (!util::is_valid_utf8(decoded) && !result.invalid_capture)
                result.invalid_capture = "path segment is not valid UTF-8 after percent-decoding";
            *capture = std::move(decoded);
        }
        result.params = std::move(params);
        return result;
    }
    return result;
}

} // namespace orvantel_helper::http

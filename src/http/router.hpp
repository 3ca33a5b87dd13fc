#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace orvantel_helper::http {

// Whether a route reads the request body: not at all (it is discarded unbuffered), as JSON, or as
// raw bytes. Routes that read a body cap it at max_body_bytes.
enum class BodyPolicy { None, Json, Raw };

// A route's own input check, and the top-level members of a JSON body it reads: only those are
// kept in the body's outline. A bare function converts to a check that reads no members.
struct RouteCheck {
    constexpr RouteCheck(std::nullptr_t = nullptr) {}
    constexpr RouteCheck(Check check, std::span<std::string_view const> read = {})
        : fn(check), members(read) {}

    Check fn = nullptr;
    std::span<std::string_view const> members;
};

// One row of the route table: everything that decides what a request meets before its handler.
// A verb of nullopt accepts every method (the proxy wildcard).
struct Route {
    std::optional<beast_http::verb> verb;
    std::string_view pattern; // fixed segments, ":id" for one segment, a trailing "*path"
    Handler handler;
    BodyPolicy body;
    RouteCheck check; // the route's own input checks before admission; null for none
    Admission admission;
    Refusal refusal;
    std::string_view name; // "runs::get_run", for tests and diagnostics
};

// The rows and the function that decides their admission column.
struct RouteTable {
    std::span<Route const> rows;
    Admit admit;
};

struct RouteMatch {
    enum class Kind { Found, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    Route const* route = nullptr;
    RouteParams params;
    std::string allow; // for MethodNotAllowed: the path's methods, HEAD right after GET
    // A capture that does not decode to UTF-8 text; answered 400 "Invalid URL" by extraction.
    std::optional<std::string> invalid_capture;
};

// Matches request paths against a fixed table. Exact paths win over ":id" captures, which win over
// the wildcard; there is no normalisation. Immutable after construction, so safe from any thread.
class Router {
public:
    explicit Router(std::span<Route const> table);
    // With the table's admission: routes other than open ones are admitted only through it.
    explicit Router(RouteTable table);

    Admit admit() const { return admit_; }

    // `path` is the request path without the query string. HEAD runs a path's GET handler.
    RouteMatch match(beast_http::verb verb, std::string_view path) const;

private:
    struct PathEntry {
        std::string_view pattern;
        std::vector<std::string_view> segments; // pattern split at "/", without the leading one
        int rank = 0;                           // 0 fixed, 1 with captures, 2 wildcard
        std::vector<Route const*> routes;       // registration order
        std::string allow;
    };

    bool matches(PathEntry const& entry, std::string_view path, RouteParams& params) const;

    std::vector<PathEntry> entries_; // in matching order
    Admit admit_ = nullptr;          // without one, only open routes admit anyone
};

} // namespace orvantel_helper::http

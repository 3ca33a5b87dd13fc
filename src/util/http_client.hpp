#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace orvantel_helper::util {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{0}; // 0: the library's default
    std::chrono::milliseconds timeout{0};         // whole exchange; 0: none
    bool no_proxy = false;                        // never through a proxy, whatever *_proxy says
    // The body is read whole and dropped (no cap applies): the connection stays usable for the
    // next request, and a caller that wants only the status keeps nothing.
    bool discard_body = false;
    std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
};

struct HttpError {
    enum class Kind { Timeout, Connect, TooLarge, Other };
    Kind kind = Kind::Other;
    std::string message;
};

// A blocking HTTP/1.1 client over libcurl: TLS verified against the system's trust store (never
// disabled), the library's usual *_proxy environment behaviour unless a request opts out,
// per-request time limits. Requests share one connection pool, and a connection goes back to it
// only when its answer was read whole: every answer's body is read to its end (a HEAD answer has
// none), and a transfer that ends early (time limit, too large, error) closes its connection.
// Safe from any thread; run it on the blocking pool.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    Result<HttpResponse, HttpError> perform(HttpRequest const& request);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

} // namespace orvantel_helper::util

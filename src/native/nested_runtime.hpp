#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include "native/native_runtime.hpp"
#include "util/result.hpp"

namespace orvantel_helper::util {
class HttpClient;
}

// The helper's side of the nested computer-use runtime: where its manifest lies, how its base URL
// is read, and every HTTP call made to it. Requests to the runtime never go through a proxy: the
// *_proxy variables are for the cloud, and a proxy would see every request and answer. All
// functions are synchronous and thread-safe; callers run them on the blocking pool.
namespace orvantel_helper::native::nested {

inline constexpr auto health_timeout = std::chrono::seconds(2);
inline constexpr auto bootstrap_timeout = std::chrono::seconds(10);
inline constexpr auto forward_timeout = std::chrono::seconds(60);
// The largest answer the runtime may send: a base64 screenshot of a large display passes 16 MiB.
// A longer answer fails the call ("bcu_read_failed: response body too large").
inline constexpr std::size_t max_answer_bytes = 64 * 1024 * 1024;

// BACKGROUND_COMPUTER_USE_MANIFEST_PATH when set and not empty; otherwise
// background-computer-use/runtime-manifest.json in util::user_temp_dir() (TMPDIR, else the
// system's per-user folder on Darwin, else /tmp).
std::filesystem::path manifest_path();

// Why a manifest names no runtime to use. Unreadable: "read {path}: {error}", "parse {path}:
// {error}" or "runtime manifest missing baseURL". Untrusted: "untrusted manifest {path}: {reason}",
// where the file is a symbolic link, it or its directory belongs to another user or others may
// write it, or the runtime it names listens on a socket of another user. Unhealthy: "health check
// failed for {base}".
struct ManifestError {
    enum class Kind { Unreadable, Untrusted, Unhealthy };
    Kind kind = Kind::Unreadable;
    std::string message;
};

// The base URL the manifest publishes ("baseURL", or "base_url" only when "baseURL" is absent).
// The manifest may lie in a directory every user shares (/tmp), so it is read only when it names
// the runtime of the current user: opened without following a symbolic link, relative to its
// directory (a symlinked ancestor is followed), and both it and its directory owned by the user
// (geteuid) and writable by no one else (no group or other write bit). Only regular files up to
// max_manifest_bytes are read. An untrusted manifest also writes one warning line.
Result<std::string, ManifestError> read_manifest();
Result<std::string, ManifestError> read_manifest(std::filesystem::path const& path);
inline constexpr std::uintmax_t max_manifest_bytes = 1024 * 1024;

// The base URL from a parsed manifest or start reply, by the same key rule; nothing when the chosen
// value is missing or not a string.
std::optional<std::string> base_url_of(nlohmann::json const& document);

// `base` without its trailing "/", one "/", then `path` without its leading "/".
std::string endpoint(std::string_view base, std::string_view path);

// True when GET {base}/health answers 2xx within two seconds. The body is read and dropped, so
// the connection can serve the next request.
bool health_ok(util::HttpClient& client, std::string const& base);

// The addresses a base URL's host and port name: an IP literal, or both loopback addresses for
// "localhost" (any case, one trailing dot allowed); the port given, else 80 or 443 by scheme.
// Why not, for a URL that is not http(s) or whose host is another name.
Result<std::vector<boost::asio::ip::tcp::endpoint>, std::string>
runtime_endpoints(std::string_view base);

// Where the owner lookup works (util::owner_check_active): the socket listening on the base URL's
// host and port belongs to the current user, and no socket of another user listens on any address
// "localhost" names; why not otherwise. Nothing to check where the lookup does not work.
Result<void, std::string> listener_is_own(std::string const& base);

// The manifest's base URL once the runtime there answers its health check and, after that answer,
// its listening socket is found to be the user's own (checked after the answer, so a listener that
// comes and goes between the check and the request is no way in).
Result<std::string, ManifestError> healthy_runtime(util::HttpClient& client);
Result<std::string, ManifestError> healthy_runtime(util::HttpClient& client,
                                                   std::filesystem::path const& path);

// GET {base}{path} as JSON within ten seconds. Errors are Native: "GET {path}: {error}" when the
// exchange or decoding fails, "{path} returned HTTP {code} {reason}: {json}" on a non-2xx status.
Result<nlohmann::json, NativeError> get_json(util::HttpClient& client, std::string const& base,
                                             std::string const& path);

// Folds a bootstrap document into the record: accessibility, screen_recording and
// permissions_ready replace the values taken from the framework.
void apply_bootstrap(BcuState& state, nlohmann::json const& document);

// The body of a forwarded answer as compact JSON text: its JSON when the bytes (read as lossy
// UTF-8) parse, else {"error":"non_json_response","ok":false,"raw":text}. The same bytes as
// parsing with util::parse_json and writing with util::dump_compact (util::relay_json).
std::string forwarded_body(std::string bytes);

// True for an HTTP method token ("GET", "PURGE", ...).
bool is_method_token(std::string_view method);

// The path as it goes into a URL: bytes a URL cannot hold literally ("%", "?", "#", blanks,
// controls, non-ASCII, ...) and the dots of "." and ".." segments are percent-encoded, so the
// nested runtime receives exactly this path and the client library neither cuts a query out of
// it nor collapses dot segments.
std::string encode_path(std::string_view path);

// Sends one forwarded request within sixty seconds; `body`, when given, is compact JSON text sent
// with its content type. Errors are Native "bcu_request_failed: {}" or "bcu_read_failed: {}" (an
// answer past max_answer_bytes among them). HEAD is sent as HEAD and waits for no body.
Result<NativeResponse, NativeError> forward(util::HttpClient& client, std::string const& base,
                                            std::string const& method, std::string const& path,
                                            std::optional<std::string> body);

} // namespace orvantel_helper::native::nested

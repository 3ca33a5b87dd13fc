/*
 * Implements the helper's calls to the nested computer-use runtime. It finds and vets the
 * manifest, checks that the URL the manifest names is served by the current user, and sends
 * health, bootstrap and forwarded requests over util::HttpClient. read_manifest opens the file
 * relative to its directory and checks ownership and write bits before parsing. healthy_runtime
 * chains that with health_ok and then listener_is_own, in that order. runtime_endpoints turns a
 * base URL into the addresses the owner check looks up. forward builds its URL with encode_path
 * and rewrites the answer through forwarded_body, and no function keeps state between calls.
 */
#include "native/nested_runtime.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/env.hpp"
#include "util/temp_dir.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/json_relay.hpp"
#include "util/json_object_reader.hpp"
#include "util/large_buffer.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"
#include "util/socket_owner.hpp"
#include "util/text.hpp"

namespace orvantel_helper::native::nested {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Beast answers "<unknown-status>" for a code it has no phrase for, and that text is replaced
// here; 404 gives "404 Not Found".
std::string status_text(unsigned code) {
    namespace bhttp = boost::beast::http;
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", code);
    return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// Both bounds are inclusive: 200 and 299 count, 300 does not.
bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

constexpr std::string_view log_target = "orvantel_helper::native::nested_runtime";

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 means no descriptor, so a failed open, which yields -1, is never closed.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The refusal of a manifest that may not name the runtime, with its warning line.
tl::unexpected<ManifestError> untrusted(std::filesystem::path const& path,
                                        std::string const& reason) {
    // The same text goes into the warning line and into the returned error.
    auto message = fmt::format("untrusted manifest {}: {}", path.string(), reason);
    log::warn(log_target, "[helper] {}", message);
    return tl::unexpected(ManifestError{ManifestError::Kind::Untrusted, std::move(message)});
}

std::string endpoint_text(tcp::endpoint const& at) {
    if (at.address().is_v6()) return fmt::format("[{}]:{}", at.address().to_string(), at.port());
    return fmt::format("{}:{}", at.address().to_string(), at.port());
}

// A boolean member, or the boolean "granted" inside an object member.
std::optional<bool> granted(nlohmann::json const& holder, char const* key) {
    util::JsonObjectReader reader(holder);
    // An object member is read only for its "granted" field, as in
    // {"accessibility":{"granted":true}}; any other member is read as a boolean itself.
    if (auto const* member = reader.find(key); member && member->is_object())
        return util::JsonObjectReader(*member).optional_bool("granted");
    return reader.optional_bool(key);
}

bool is_path_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL of its set, so a zero byte must be excluded
    // explicitly or it would pass as a path character.
    return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

} // namespace

std::filesystem::path manifest_path() {
    auto explicit_path = util::env_raw("BACKGROUND_COMPUTER_USE_MANIFEST_PATH");
    // An empty variable counts as unset and falls back to the temp-directory location.
    if (explicit_path && !explicit_path->empty()) return *explicit_path;
    return std::filesystem::path(util::user_temp_dir()) / "background-computer-use" /
           "runtime-manifest.json";
}

std::optional<std::string> base_url_of(nlohmann::json const& document) {
    util::JsonObjectReader reader(document);
    return reader.optional_string(reader.find("baseURL") ? "baseURL" : "base_url");
}

Result<std::string, ManifestError> read_manifest() { return read_manifest(manifest_path()); }

Result<std::string, ManifestError> read_manifest(std::filesystem::path const& path) {
    auto unreadable = [&](std::string const& reason) {
        return tl::unexpected(ManifestError{ManifestError::Kind::Unreadable,
                                            fmt::format("read {}: {}", path.string(), reason)});
    };
    // The directory is opened first and the file relative to it, so the directory checked is the
    // one the file was found in; the file itself is never reached through a symbolic link.
    auto directory = path.parent_path();
    // A bare file name has an empty parent, so the current directory is opened instead.
    if (directory.empty()) directory = ".";
    Fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return unreadable(util::os_error_text(errno));
    // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, which is reported as
    // untrusted below; O_NONBLOCK keeps a FIFO from blocking the open while it waits for a writer.
    Fd file{::openat(dir.fd, path.filename().c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ELOOP) return untrusted(path, "a symbolic link");
        return unreadable(util::os_error_text(errno));
    }
    // The directory checks use the descriptor already open, so they describe the directory the
    // file was actually opened in, even if the path is renamed meanwhile.
    struct stat dir_stat {};
    if (::fstat(dir.fd, &dir_stat) != 0) return unreadable(util::os_error_text(errno));
    if (dir_stat.st_uid != ::geteuid())
        return untrusted(path, "its directory is not owned by the current user");
    if ((dir_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return untrusted(path, "its directory is writable by other users");

    // The file's own checks are left to util::read_open_file; its NotOwned and WritableByOthers
    // refusals become Untrusted below, and any other failure becomes Unreadable.
    util::ReadFileOptions options;
    options.own_only = true;
    options.max_bytes = max_manifest_bytes;
    auto text = util::read_open_file(file.fd, options);
    if (!text) {
        auto kind = text.error().kind;
        if (kind == util::ReadFileError::Kind::NotOwned ||
            kind == util::ReadFileError::Kind::WritableByOthers)
            return untrusted(path, text.error().message());
        return unreadable(text.error().message());
    }
    auto parsed = util::parse_json(*text);
    if (!parsed)
        return tl::unexpected(
            ManifestError{ManifestError::Kind::Unreadable,
                          fmt::format("parse {}: {}", path.string(), parsed.error())});
    // Only the base URL is taken from the manifest; nothing else in it is used here.
    auto base = base_url_of(parsed->value);
    if (!base)
        return tl::unexpected(
            ManifestError{ManifestError::Kind::Unreadable, "runtime manifest missing baseURL"});
    return std::move(*base);
}

Result<std::vector<tcp::endpoint>, std::string> runtime_endpoints(std::string_view base) {
    auto const original = base;
    auto const scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos)
        return tl::unexpected(fmt::format("not an http URL: {}", original));
    auto const scheme = base.substr(0, scheme_end);
    bool const https = util::equals_ignoring_ascii_case(scheme, "https");
    if (!https && !util::equals_ignoring_ascii_case(scheme, "http"))
        return tl::unexpected(fmt::format("not an http URL: {}", original));
    // The 3 skips the "://" itself.
    base.remove_prefix(scheme_end + 3);
    auto authority = base.substr(0, base.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return tl::unexpected(fmt::format("not an http URL: {}", original));
        host = authority.substr(1, close - 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return tl::unexpected(fmt::format("not an http URL: {}", original));
        if (!rest.empty()) port_text = rest.substr(1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // The scheme gives the default port; an explicit port must be all digits and fall within
    // 1..65535.
    unsigned port = https ? 443 : 80;
    if (!port_text.empty()) {
        port = 0;
        for (char c : port_text) {
            // Testing port > 65535 before each multiply stops long digit strings before unsigned
            // overflow: "70000" reaches 70000 and the check after the loop refuses it, while
            // "700000" is refused at its last digit.
            if (c < '0' || c > '9' || port > 65535)
                return tl::unexpected(fmt::format("not an http URL: {}", original));
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535)
            return tl::unexpected(fmt::format("not an http URL: {}", original));
    }
    auto const p = static_cast<unsigned short>(port);
    // One trailing dot is dropped only for the localhost comparison, so "localhost." also maps to
    // both loopback addresses.
    auto name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    // localhost stands for both loopback families, so listeners on both are checked.
    if (util::equals_ignoring_ascii_case(name, "localhost"))
        return std::vector<tcp::endpoint>{{net::ip::address_v4::loopback(), p},
                                          {net::ip::address_v6::loopback(), p}};
    // A zone ("%eth0") names an interface, not a loopback address.
    boost::system::error_code ec;
    auto address = net::ip::make_address(std::string(host), ec);
    // Any other host name is refused without a DNS lookup, and so is a zoned IPv6 literal, even
    // when make_address accepts it.
    if (ec || host.find('%') != std::string_view::npos)
        return tl::unexpected(fmt::format("cannot tell who serves {}", std::string(host)));
    return std::vector<tcp::endpoint>{{address, p}};
}

Result<void, std::string> listener_is_own(std::string const& base) {
    // Where the owner lookup cannot run, the check passes without looking.
    if (!util::owner_check_active()) return {};
    auto endpoints = runtime_endpoints(base);
    if (!endpoints) return tl::unexpected(endpoints.error());
    bool found = false;
    for (auto const& at : *endpoints) {
        auto owner = util::listening_socket_owner(at);
        if (!owner) {
            if (owner.error().kind == util::SocketOwnerError::Kind::NotFound) continue;
            return tl::unexpected(fmt::format("cannot tell who listens on {}: {}",
                                              endpoint_text(at), owner.error().message()));
        }
        if (*owner != ::geteuid())
            return tl::unexpected(
                fmt::format("{} is served by another user (uid {})", endpoint_text(at), *owner));
        found = true;
    }
    // At least one address must have a listener owned by the user; when none has a listener, the
    // message names the first address.
    if (!found)
        return tl::unexpected(
            fmt::format("nothing listens on {}", endpoint_text(endpoints->front())));
    return {};
}

Result<std::string, ManifestError> healthy_runtime(util::HttpClient& client) {
    return healthy_runtime(client, manifest_path());
}

Result<std::string, ManifestError> healthy_runtime(util::HttpClient& client,
                                                   std::filesystem::path const& path) {
    auto base = read_manifest(path);
    if (!base) return base;
    // A runtime that does not answer is Unhealthy rather than Untrusted, and the owner lookup runs
    // only after it has answered.
    if (!health_ok(client, *base))
        return tl::unexpected(ManifestError{ManifestError::Kind::Unhealthy,
                                            fmt::format("health check failed for {}", *base)});
    // An ownership failure is logged and returned as Untrusted against the manifest path.
    if (auto own = listener_is_own(*base); !own) return untrusted(path, own.error());
    return base;
}

std::string endpoint(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url;
    url.reserve(base.size() + 1 + path.size());
    url.append(base).append("/").append(path);
    return url;
}

bool health_ok(util::HttpClient& client, std::string const& base) {
    util::HttpRequest request;
    request.method = "GET";
    request.url = endpoint(base, "/health");
    request.timeout = health_timeout;
    request.discard_body = true;
    request.no_proxy = true;
    auto response = client.perform(request);
    return response && is_2xx(response->status);
}

Result<nlohmann::json, NativeError> get_json(util::HttpClient& client, std::string const& base,
                                             std::string const& path) {
    util::HttpRequest request;
    request.method = "GET";
    request.url = endpoint(base, path);
    request.timeout = bootstrap_timeout;
    request.max_response_bytes = max_answer_bytes;
    request.no_proxy = true;
    auto response = client.perform(request);
    if (!response)
        return tl::unexpected(
            NativeError::native(fmt::format("GET {}: {}", path, response.error().message)));
    // The body is decoded before the status is checked, so a non-2xx answer that is not JSON
    // reports a decoding error rather than its status.
    auto parsed = util::parse_json(response->body);
    if (!parsed)
        return tl::unexpected(NativeError::native(
            fmt::format("GET {}: error decoding response body: {}", path, parsed.error())));
    if (!is_2xx(response->status))
        return tl::unexpected(NativeError::native(
            fmt::format("{} returned HTTP {}: {}", path, status_text(response->status),
                        util::dump_compact(parsed->value))));
    return std::move(parsed->value);
}

void apply_bootstrap(BcuState& state, nlohmann::json const& document) {
    util::JsonObjectReader reader(document);
    auto const* permissions = reader.find("permissions");
    // Without a "permissions" member, the permission keys are read from the top level of the
    // document.
    if (permissions == nullptr) permissions = &document;
    state.accessibility = granted(*permissions, "accessibility").value_or(false);
    // The camelCase key is tried first and the snake_case key only when it gives nothing.
    auto screen = granted(*permissions, "screenRecording");
    if (!screen) screen = granted(*permissions, "screen_recording");
    state.screen_recording = screen.value_or(false);
    std::optional<bool> ready;
    if (auto const* instructions = reader.find("instructions");
        instructions && instructions->is_object())
        ready = util::JsonObjectReader(*instructions).optional_bool("ready");
    // An explicit instructions.ready wins; otherwise ready means both permissions are granted, so
    // accessibility true with screen recording false gives false.
    state.permissions_ready = ready.value_or(state.accessibility && state.screen_recording);
}

std::string forwarded_body(std::string bytes) {
    // When relay_json accepts the bytes, they are returned as it leaves them; otherwise the raw
    // text is wrapped as a JSON string.
    if (util::relay_json(bytes, util::InvalidUtf8::Replace)) return bytes;
    // The keys error, ok and raw are written in ascending order, the order the compact JSON form
    // uses.
    std::string out = R"({"error":"non_json_response","ok":false,"raw":)";
    util::append_json_string(out, bytes);
    out.push_back('}');
    return out;
}

bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (char ch : method) {
        auto c = static_cast<unsigned char>(ch);
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // A zero byte is excluded for the same strchr reason as in is_path_char; the rest is the
        // set of HTTP token characters, so "GET" passes while "GE T" and "" fail.
        if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
    }
    return true;
}

std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t segment_start = 0;
    // The loop runs through i == size so the last segment, which has no slash after it, is flushed
    // too; empty segments from "//" are kept.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        auto segment = path.substr(segment_start, i - segment_start);
        // Only segments of exactly one or two dots are encoded, so "a/../b" becomes "a/%2E%2E/b"
        // while "..." and "a.." stay literal.
        if (segment == "." || segment == "..") {
            for (std::size_t k = 0; k < segment.size(); ++k) out += "%2E";
        } else {
            for (char ch : segment) {
                auto c = static_cast<unsigned char>(ch);
                // Any other byte becomes "%" and two uppercase hex digits: a space becomes %20 and
                // byte 0xC3 becomes %C3.
                if (is_path_char(c)) out.push_back(ch);
                else out += fmt::format("%{:02X}", c);
            }
        }
        if (i < path.size()) out.push_back('/');
        segment_start = i + 1;
    }
    return out;
}

Result<NativeResponse, NativeError> forward(util::HttpClient& client, std::string const& base,
                                            std::string const& method, std::string const& path,
                                            std::optional<std::string> body) {
    util::HttpRequest request;
    request.method = method;
    request.url = endpoint(base, encode_path(path));
    request.timeout = forward_timeout;
    request.max_response_bytes = max_answer_bytes;
    request.no_proxy = true;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    auto response = client.perform(request);
    // The request body goes to util::give_back_large_buffer once the exchange is over, whatever
    // its outcome.
    if (request.body) util::give_back_large_buffer(std::move(*request.body));
    if (!response) {
        auto const& error = response.error();
        // Only TooLarge maps to bcu_read_failed; every other client error maps to
        // bcu_request_failed.
        if (error.kind == util::HttpError::Kind::TooLarge)
            return tl::unexpected(NativeError::native("bcu_read_failed: " + error.message));
        return tl::unexpected(NativeError::native("bcu_request_failed: " + error.message));
    }
    NativeResponse out;
    // The status is clamped to fit uint16_t, so any code above 65535 becomes 65535.
    out.status_code = static_cast<std::uint16_t>(std::min(response->status, 65535u));
    out.body = forwarded_body(std::move(response->body));
    return out;
}

} // namespace orvantel_helper::native::nested

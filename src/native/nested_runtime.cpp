#include "native/nested_runtime.hpp"

#include <cstring>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/env.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/json_object_reader.hpp"
#include "util/read_file.hpp"

namespace orvantel_helper::native::nested {

namespace {

std::string status_text(unsigned code) {
    namespace bhttp = boost::beast::http;
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", code);
    return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// A boolean member, or the boolean "granted" inside an object member.
std::optional<bool> granted(nlohmann::json const& holder, char const* key) {
    util::JsonObjectReader reader(holder);
    if (auto const* member = reader.find(key); member && member->is_object())
        return util::JsonObjectReader(*member).optional_bool("granted");
    return reader.optional_bool(key);
}

bool is_path_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

} // namespace

std::filesystem::path manifest_path() {
    auto explicit_path = util::env_raw("BACKGROUND_COMPUTER_USE_MANIFEST_PATH");
    if (explicit_path && !explicit_path->empty()) return *explicit_path;
    std::string dir = "/tmp";
    if (auto tmp = util::env_text("TMPDIR"); tmp && !tmp->empty()) {
        dir = *tmp;
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        // A TMPDIR of "/" alone names the root, not the current directory.
        if (dir.empty()) dir = "/";
    }
    return std::filesystem::path(dir) / "background-computer-use" / "runtime-manifest.json";
}

std::optional<std::string> base_url_of(nlohmann::json const& document) {
    util::JsonObjectReader reader(document);
    return reader.optional_string(reader.find("baseURL") ? "baseURL" : "base_url");
}

Result<std::string, std::string> read_manifest() { return read_manifest(manifest_path()); }

Result<std::string, std::string> read_manifest(std::filesystem::path const& path) {
    // The default location may lie in a directory shared by every user (/tmp), so only a file of
    // our own that others cannot write may name the runtime the helper forwards requests to.
    util::ReadFileOptions options;
    options.own_only = true;
    options.max_bytes = max_manifest_bytes;
    auto text = util::read_file(path, options);
    if (!text)
        return tl::unexpected(fmt::format("read {}: {}", path.string(), text.error().message()));
    auto parsed = util::parse_json(*text);
    if (!parsed) return tl::unexpected(fmt::format("parse {}: {}", path.string(), parsed.error()));
    auto base = base_url_of(parsed->value);
    if (!base) return tl::unexpected(std::string("runtime manifest missing baseURL"));
    return std::move(*base);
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
    request.expect_body = false;
    auto response = client.perform(request);
    return response && is_2xx(response->status);
}

Result<nlohmann::json, NativeError> get_json(util::HttpClient& client, std::string const& base,
                                             std::string const& path) {
    util::HttpRequest request;
    request.method = "GET";
    request.url = endpoint(base, path);
    request.timeout = bootstrap_timeout;
    auto response = client.perform(request);
    if (!response)
        return tl::unexpected(
            NativeError::native(fmt::format("GET {}: {}", path, response.error().message)));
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
    if (permissions == nullptr) permissions = &document;
    state.accessibility = granted(*permissions, "accessibility").value_or(false);
    auto screen = granted(*permissions, "screenRecording");
    if (!screen) screen = granted(*permissions, "screen_recording");
    state.screen_recording = screen.value_or(false);
    std::optional<bool> ready;
    if (auto const* instructions = reader.find("instructions");
        instructions && instructions->is_object())
        ready = util::JsonObjectReader(*instructions).optional_bool("ready");
    state.permissions_ready = ready.value_or(state.accessibility && state.screen_recording);
}

nlohmann::json forwarded_body(std::string_view bytes) {
    auto text = util::utf8_lossy(bytes);
    auto parsed = util::parse_json(text);
    if (parsed) return std::move(parsed->value);
    return nlohmann::json{{"error", "non_json_response"}, {"ok", false}, {"raw", std::move(text)}};
}

bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (char ch : method) {
        auto c = static_cast<unsigned char>(ch);
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
    }
    return true;
}

std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t segment_start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        auto segment = path.substr(segment_start, i - segment_start);
        if (segment == "." || segment == "..") {
            for (std::size_t k = 0; k < segment.size(); ++k) out += "%2E";
        } else {
            for (char ch : segment) {
                auto c = static_cast<unsigned char>(ch);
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
                                            std::optional<nlohmann::json> const& body) {
    util::HttpRequest request;
    request.method = method;
    request.url = endpoint(base, encode_path(path));
    request.timeout = forward_timeout;
    request.expect_body = method != "HEAD";
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = util::dump_compact(*body);
    }
    auto response = client.perform(request);
    if (!response) {
        auto const& error = response.error();
        if (error.kind == util::HttpError::Kind::TooLarge)
            return tl::unexpected(NativeError::native("bcu_read_failed: " + error.message));
        return tl::unexpected(NativeError::native("bcu_request_failed: " + error.message));
    }
    NativeResponse out;
    out.status_code = static_cast<std::uint16_t>(std::min(response->status, 65535u));
    out.body = forwarded_body(response->body);
    return out;
}

} // namespace orvantel_helper::native::nested

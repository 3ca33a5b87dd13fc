#include "http/extract.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "http/response.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace orvantel_helper::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool is_json_content_type(std::string_view value) {
    auto essence = trim(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!util::equals_ignoring_ascii_case(type, "application")) return false;
    if (util::equals_ignoring_ascii_case(subtype, "json")) return true;
    return subtype.size() > 5 &&
           util::equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

namespace {

// The body of a JSON route read by `read` (parse_json or outline_json): 415 without a JSON content
// type, 400 with the parser's message.
template <class Read>
Result<util::ParsedJson, Response> json_body(Request const& request, Read read) {
    auto it = request.find(beast_http::field::content_type);
    if (it == request.end() || !is_json_content_type(it->value()))
        return tl::unexpected(unsupported_media_type_rejection());
    auto parsed = read(request.body());
    if (!parsed)
        return tl::unexpected(
            text_response(beast_http::status::bad_request,
                          "Failed to parse the request body as JSON: " + parsed.error()));
    return std::move(*parsed);
}

} // namespace

Response unsupported_media_type_rejection() {
    return text_response(beast_http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
}

Result<util::ParsedJson, Response> read_json_body(Request const& request) {
    return json_body(request, [](std::string_view text) { return util::parse_json(text); });
}

Result<util::ParsedJson, Response> outline_json_body(Request const& request,
                                                     std::span<std::string_view const> members) {
    return json_body(request, [members](std::string_view text) {
        return util::outline_json(text, members);
    });
}

std::optional<Response> check_inputs(Route const& route, RequestContext& ctx) {
    if (route.body == BodyPolicy::Json) {
        auto outline = outline_json_body(ctx.request, route.check.members);
        if (!outline) return std::move(outline.error());
        ctx.json_outline = std::make_unique<util::ParsedJson>(std::move(*outline));
    }
    if (route.check.fn != nullptr) return route.check.fn(ctx);
    return std::nullopt;
}

std::optional<Response> read_admitted_body(Route const& route, RequestContext& ctx) {
    if (route.body != BodyPolicy::Json) return std::nullopt;
    // The outline had the same verdict, so this fails only if the two readers ever disagree.
    auto parsed = read_json_body(ctx.request);
    if (!parsed) return std::move(parsed.error());
    ctx.json = std::make_unique<util::ParsedJson>(std::move(*parsed));
    return std::nullopt;
}

Response json_data_rejection(std::string_view reason) {
    return text_response(beast_http::status::unprocessable_entity,
                         fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                     reason));
}

Response body_too_large_rejection() {
    return text_response(beast_http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
}

Response body_read_rejection(std::string_view reason) {
    return text_response(beast_http::status::bad_request,
                         fmt::format("Failed to buffer the request body: {}", reason));
}

Response query_rejection(std::string_view reason) {
    return text_response(beast_http::status::bad_request,
                         fmt::format("Failed to deserialize query string: {}", reason));
}

Response invalid_url_rejection(std::string_view reason) {
    return text_response(beast_http::status::bad_request, fmt::format("Invalid URL: {}", reason));
}

BodyReader::BodyReader(util::ParsedJson const& parsed) : reader_(parsed) {
    if (auto const& f = reader_.failure()) failure = json_data_rejection(util::describe(*f));
}

template <class Get>
auto BodyReader::read(Get get) -> std::invoke_result_t<Get, util::JsonObjectReader&> {
    if (failure) return {};
    auto value = get(reader_);
    if (auto const& f = reader_.failure()) {
        failure = json_data_rejection(util::describe(*f));
        return {};
    }
    return value;
}

std::optional<std::string> BodyReader::optional_string(std::string_view key) {
    return read([key](auto& r) { return r.optional_string(key); });
}

std::string BodyReader::required_string(std::string_view key) {
    return read([key](auto& r) { return r.required_string(key); });
}

std::optional<std::uint64_t> BodyReader::optional_u64(std::string_view key) {
    return read([key](auto& r) { return r.optional_u64(key); });
}

std::optional<bool> BodyReader::optional_bool(std::string_view key) {
    return read([key](auto& r) { return r.optional_bool(key); });
}

bool BodyReader::bool_or(std::string_view key, bool absent) {
    return read([key, absent](util::JsonObjectReader& r) {
               if (auto const* v = r.find(key); v != nullptr && v->is_null())
                   r.fail({util::JsonReadFailure::Kind::WrongType, std::string(key), "a boolean",
                           "null"});
               return r.optional_bool(key);
           })
        .value_or(absent);
}

std::optional<nlohmann::json> BodyReader::optional_value(std::string_view key) {
    return read([key](auto& r) { return r.optional_value(key); });
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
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

QueryPairs query_pairs(Request const& request) {
    QueryPairs pairs;
    auto query = target_query(request.target());
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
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

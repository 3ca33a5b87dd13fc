/*
 * Turns request inputs into either parsed JSON or a finished text answer with its status.
 * json_body checks the content type first and only then parses, and the rejection builders fix
 * each status and message. BodyReader wraps a JsonObjectReader so a handler can read members in
 * sequence and check `failure` once at the end, with the first failure winning.
 */
#include "http/extract.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "http/response.hpp"
#include "util/text.hpp"

namespace orvantel_helper::http {

bool is_json_content_type(std::string_view value) {
    // Parameters after ';' are dropped and blanks trimmed before matching: " application/ld+json;
    // charset=utf-8" gives type "application" and subtype "ld+json".
    auto essence = util::trim_blanks(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!util::equals_ignoring_ascii_case(type, "application")) return false;
    if (util::equals_ignoring_ascii_case(subtype, "json")) return true;
    // A size above 5 demands something before "+json", so a bare "+json" subtype is refused while
    // "ld+json" (7 characters) passes.
    return subtype.size() > 5 &&
           util::equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

namespace {

// The body of a JSON route read by `read` (parse_json or outline_json): 415 without a JSON content
// type, 400 with the parser's message.
template <class Read>
Result<util::ParsedJson, Response> json_body(Request const& request, Read read) {
    auto it = request.find(beast_http::field::content_type);
    // The header is checked before the body is read, so a non-JSON body with the wrong type
    // answers 415, never the parser's 400.
    if (it == request.end() || !is_json_content_type(it->value()))
        return tl::unexpected(unsupported_media_type_rejection());
    // The parse error is a message string, appended after the fixed prefix of the 400 text.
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
    // A failure the reader already reports on construction becomes a 422 at once, so every read
    // afterwards returns nothing.
    if (auto const& f = reader_.failure()) failure = json_data_rejection(util::describe(*f));
}

template <class Get>
auto BodyReader::read(Get get) -> std::invoke_result_t<Get, util::JsonObjectReader&> {
    // After a failure, each read returns a value-initialised result without touching the reader:
    // an empty optional, or an empty string for required_string. This keeps the first failure's
    // message.
    if (failure) return {};
    auto value = get(reader_);
    // The failure is taken from the reader after every call rather than from the returned value,
    // because required_string returns a plain string that cannot say it failed.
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
               // An explicit null is recorded as a WrongType failure before optional_bool runs,
               // because optional_bool reads null as absent and would quietly give the default.
               // With the failure set, read returns empty, value_or gives `absent`, and `failure`
               // holds the 422.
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

} // namespace orvantel_helper::http

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "http/types.hpp"
#include "util/json.hpp"
#include "util/json_object_reader.hpp"
#include "util/result.hpp"

// Request extraction: the answers a request gets when its inputs cannot be read, before any
// handler (and so before any token or origin check) runs.
namespace orvantel_helper::http {

// 415 without a JSON content type, 400 when the body is not JSON (or nested too deeply).
Result<util::ParsedJson, Response> read_json_body(Request const& request);

// The same answers as read_json_body for the same request, from the body's outline with the given
// members (util::outline_json) instead of its value: no tree is built from the body.
Result<util::ParsedJson, Response> outline_json_body(Request const& request,
                                                     std::span<std::string_view const> members);

// True for "application/json" and "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// 415 "Expected request with `Content-Type: application/json`".
Response unsupported_media_type_rejection();
// 422 "Failed to deserialize the JSON body into the target type: <reason>".
Response json_data_rejection(std::string_view reason);
// 413 "Failed to buffer the request body: length limit exceeded".
Response body_too_large_rejection();
// 400 "Failed to buffer the request body: <reason>".
Response body_read_rejection(std::string_view reason);
// 400 "Failed to deserialize query string: <reason>".
Response query_rejection(std::string_view reason);
// 400 "Invalid URL: <reason>".
Response invalid_url_rejection(std::string_view reason);

// Reads the members of a JSON object body one by one. The first failure is kept (a 422 naming the
// member) and later reads return nothing; the handler answers `failure` when it is set. JSON null
// reads as an absent optional member.
class BodyReader {
public:
    explicit BodyReader(util::ParsedJson const& parsed);

    std::optional<std::string> optional_string(std::string_view key);
    std::string required_string(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);
    std::optional<bool> optional_bool(std::string_view key);
    // A boolean with a default when absent: null is not a boolean here (it does not clear it).
    bool bool_or(std::string_view key, bool absent);
    std::optional<nlohmann::json> optional_value(std::string_view key);

    std::optional<Response> failure;

private:
    // What `get` reads from the reader, or nothing once a read has failed.
    template <class Get> auto read(Get get) -> std::invoke_result_t<Get, util::JsonObjectReader&>;

    util::JsonObjectReader reader_;
};

} // namespace orvantel_helper::http

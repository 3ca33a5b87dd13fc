#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace orvantel_helper::util {

// Nesting deeper than this is refused as invalid JSON, so no input can overflow the stack when the
// value is later written or walked.
inline constexpr std::size_t max_json_depth = 128;

struct ParsedJson {
    nlohmann::json value;
    // Keys of the top-level object that occur more than once (the value keeps the last of them).
    std::set<std::string> repeated_keys;
};

// Parses one JSON text with nothing but white space around it. The error is the parser's message.
Result<ParsedJson, std::string> parse_json(std::string_view text);

// Reads a JSON text as parse_json does, with the same verdict and the same error text under the
// same depth bound, without building its value: the cost is the text's longest token and a
// constant. The result stands in for the parsed value wherever only the top level's shape
// matters: a value of the same type as the text's, and when that is an object, each of `members`
// the text gives, holding a placeholder of the type given last (an empty string, zero, false, an
// empty array or object, null), with the repeated ones among them in `repeated_keys`. Members
// not listed are left out.
Result<ParsedJson, std::string> outline_json(std::string_view text,
                                             std::span<std::string_view const> members = {});

// Compact JSON text; invalid UTF-8 inside strings is written as U+FFFD instead of throwing.
std::string dump_compact(nlohmann::json const& value);

// Appends the text as a JSON string, quotes included: the bytes dump_compact writes for a string
// value holding utf8_lossy(text). Each ill-formed UTF-8 sequence becomes U+FFFD; '"', '\\' and
// the controls U+0000–U+001F are escaped (\b \f \n \r \t, the others \u00xx); every other
// character, U+007F, U+2028 and U+2029 included, is copied as it is.
void append_json_string(std::string& out, std::string_view text);

// The name of a JSON value's type as error reasons spell it ("a string", "an object", ...).
std::string_view json_type_name(nlohmann::json const& value);

} // namespace orvantel_helper::util

#pragma once

#include <set>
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

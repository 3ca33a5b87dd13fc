#pragma once

#include <optional>
#include <string>
#include <string_view>

// The fast way through the helper for JSON it passes on unchanged in meaning: the nested runtime's
// answers and the request bodies forwarded to it. The bytes are those of the plain way (parse
// with util::parse_json, write with util::dump_compact), without building a tree.
namespace orvantel_helper::util {

// What to do with bytes that are not well-formed UTF-8.
enum class InvalidUtf8 {
    Refuse,  // the text is not JSON, as util::parse_json has it (request bodies)
    Replace, // read as util::utf8_lossy(text) would be: each ill-formed sequence is U+FFFD
};

// Replaces `text` by what util::dump_compact(util::parse_json(text)->value) writes and returns
// true; returns false, leaving `text` as it was, when parse_json refuses it (nesting past
// max_json_depth included). The output form: no white space; every object's members in
// ascending byte order of their keys, the last of equal keys kept; strings with only '"', '\\'
// and the controls escaped (\b \f \n \r \t, the others \u00xx); numbers as the parser reads
// them (integers of up to 64 bits as written, "-0" as 0, others as the shortest double). A text
// already in that form is left as it is after one validating pass; any other is written once
// into a new buffer. Safe from any thread.
bool relay_json(std::string& text, InvalidUtf8 invalid);

// The same for a text the caller keeps: the output form in a new string (the one copy made), or
// nothing when parse_json refuses the text.
std::optional<std::string> relay_json_copy(std::string_view text, InvalidUtf8 invalid);

// True exactly when util::parse_json reads the text, decided in one pass that builds nothing
// (the check of a request body before it is admitted).
bool is_json(std::string_view text);

// The same result the plain way: parse_json (after utf8_lossy with Replace), then dump_compact.
// The reference relay_json is tested and fuzzed against; it builds the whole tree.
bool relay_json_plain(std::string& text, InvalidUtf8 invalid);

} // namespace orvantel_helper::util

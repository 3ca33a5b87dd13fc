#include "util/json.hpp"

#include <optional>
#include <vector>

namespace orvantel_helper::util {

namespace {

using json = nlohmann::json;

constexpr std::string_view too_deep_message = "recursion limit exceeded";

// The parser's message without the library's "[json.exception.parse_error.101] " prefix. Both
// parse_error (malformed text) and out_of_range (a number too large for a double, "1e999") mean
// the text is not JSON this daemon can read.
std::string parser_message(json::exception const& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
    return what;
}

// What both readings of a text share, as the parser's SAX events arrive: the depth bound,
// checked as a container opens (the 129th open one is refused), and the parser's message when the
// text is not JSON. Reading stops at the first of either, so the two readings of one text fail at
// the same point with the same text.
class BoundedEvents {
public:
    std::string const& error() const { return error_; }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) {
        error_ = parser_message(e);
        return false;
    }

protected:
    bool enter() {
        if (depth_ >= max_json_depth) {
            error_ = too_deep_message;
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    std::size_t depth_ = 0; // containers open
    std::string error_;
};

// Builds the value, as the library's own builder does, and notes the top-level keys given more
// than once. The library's callback parser is not used: after each member it scans the whole
// container for discarded members, so "[{},{},…]" took time quadratic in its length (about ten
// minutes for a 2 MiB body).
class TreeBuilder : public BoundedEvents {
public:
    explicit TreeBuilder(ParsedJson& out) : out_(out), dom_(out.value, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, json::string_t const& s) {
        return dom_.number_float(v, s);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_object() {
        leave();
        return dom_.end_object();
    }
    bool end_array() {
        leave();
        return dom_.end_array();
    }
    bool key(json::string_t& key) {
        if (depth_ == 1 && !top_level_keys_.insert(key).second) out_.repeated_keys.insert(key);
        return dom_.key(key);
    }

private:
    ParsedJson& out_;
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::set<std::string> top_level_keys_;
};

// Keeps what outline_json describes: the top-level type, and the listed members of a top-level
// object. Nothing else of the text is kept.
class Outliner : public BoundedEvents {
public:
    Outliner(ParsedJson& out, std::span<std::string_view const> members)
        : out_(out), members_(members), seen_(members.size(), false), pending_(members.size()) {}

    bool null() { return value(json::value_t::null); }
    bool boolean(bool) { return value(json::value_t::boolean); }
    bool number_integer(json::number_integer_t) { return value(json::value_t::number_integer); }
    bool number_unsigned(json::number_unsigned_t) { return value(json::value_t::number_unsigned); }
    bool number_float(json::number_float_t, json::string_t const&) {
        return value(json::value_t::number_float);
    }
    bool string(json::string_t&) { return value(json::value_t::string); }
    bool binary(json::binary_t&) { return value(json::value_t::binary); }
    bool start_object(std::size_t) { return value(json::value_t::object) && enter(); }
    bool start_array(std::size_t) { return value(json::value_t::array) && enter(); }
    bool end_object() {
        leave();
        return true;
    }
    bool end_array() {
        leave();
        return true;
    }

    bool key(json::string_t& key) {
        if (depth_ != 1) return true;
        pending_ = members_.size();
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i] == key) pending_ = i;
        if (pending_ == members_.size()) return true;
        if (seen_[pending_]) out_.repeated_keys.insert(key);
        seen_[pending_] = true;
        return true;
    }

private:
    // A value starts: the top level's own, or a member of the top-level object.
    bool value(json::value_t type) {
        if (depth_ == 0) {
            out_.value = json(type);
        } else if (depth_ == 1 && pending_ < members_.size()) {
            out_.value[std::string(members_[pending_])] = json(type);
            pending_ = members_.size();
        }
        return true;
    }

    ParsedJson& out_;
    std::span<std::string_view const> members_;
    std::vector<bool> seen_;
    std::size_t pending_; // the listed member whose value comes next; members_.size() for none
};

// Runs the parser over the text with strict rules (one value and white space, no comments); the
// message when it is not JSON this daemon reads.
template <class Events>
std::optional<std::string> read_events(std::string_view text, Events& events) {
    try {
        if (json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json, true,
                            false))
            return std::nullopt;
    } catch (json::exception const& e) {
        // Not expected from text input; kept so that no input can throw out of here.
        return parser_message(e);
    }
    return events.error();
}

} // namespace

Result<ParsedJson, std::string> parse_json(std::string_view text) {
    ParsedJson out;
    TreeBuilder builder(out);
    if (auto error = read_events(text, builder)) return tl::unexpected(std::move(*error));
    return out;
}

Result<ParsedJson, std::string> outline_json(std::string_view text,
                                             std::span<std::string_view const> members) {
    ParsedJson out;
    Outliner outliner(out, members);
    if (auto error = read_events(text, outliner)) return tl::unexpected(std::move(*error));
    return out;
}

std::string dump_compact(nlohmann::json const& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view json_type_name(nlohmann::json const& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    default: return "a value";
    }
}

} // namespace orvantel_helper::util

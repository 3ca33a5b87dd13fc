#include "util/json.hpp"

#include <vector>

namespace orvantel_helper::util {

namespace {

struct TooDeep {};

constexpr std::string_view too_deep_message = "recursion limit exceeded";

// The parser's message without the library's "[json.exception.parse_error.101] " prefix. Both
// parse_error (malformed text) and out_of_range (a number too large for a double, "1e999") mean
// the text is not JSON this daemon can read.
std::string parser_message(nlohmann::json::exception const& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
    return what;
}

// The SAX events of one text, kept as outline_json describes: the top-level type, and the listed
// members of a top-level object. Nothing else of the text is kept.
class Outliner {
public:
    using json = nlohmann::json;

    Outliner(ParsedJson& out, std::span<std::string_view const> members)
        : out_(out), members_(members), seen_(members.size(), false), pending_(members.size()) {}

    std::string const& error() const { return error_; }

    bool null() { return value(json::value_t::null); }
    bool boolean(bool) { return value(json::value_t::boolean); }
    bool number_integer(json::number_integer_t) { return value(json::value_t::number_integer); }
    bool number_unsigned(json::number_unsigned_t) { return value(json::value_t::number_unsigned); }
    bool number_float(json::number_float_t, json::string_t const&) {
        return value(json::value_t::number_float);
    }
    bool string(json::string_t&) { return value(json::value_t::string); }
    bool binary(json::binary_t&) { return value(json::value_t::binary); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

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

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) {
        error_ = parser_message(e);
        return false;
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

    // The same bound, at the same point of the text, as parse_json's: the container that would
    // be the 129th open one.
    bool open(json::value_t type) {
        if (depth_ >= max_json_depth) {
            error_ = too_deep_message;
            return false;
        }
        value(type);
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    ParsedJson& out_;
    std::span<std::string_view const> members_;
    std::vector<bool> seen_;
    std::size_t pending_; // the listed member whose value comes next; members_.size() for none
    std::size_t depth_ = 0; // containers open
    std::string error_;
};

} // namespace

Result<ParsedJson, std::string> parse_json(std::string_view text) {
    ParsedJson out;
    // One set of seen keys per open object; arrays push nothing.
    std::vector<std::set<std::string>> open_objects;
    std::vector<bool> is_object;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start:
            if (static_cast<std::size_t>(depth) >= max_json_depth) throw TooDeep{};
            is_object.push_back(event == E::object_start);
            if (event == E::object_start) open_objects.emplace_back();
            break;
        case E::object_end:
        case E::array_end:
            if (!is_object.empty()) {
                if (is_object.back()) open_objects.pop_back();
                is_object.pop_back();
            }
            break;
        case E::key:
            if (!open_objects.empty()) {
                auto key = parsed.get<std::string>();
                if (!open_objects.back().insert(key).second && open_objects.size() == 1 &&
                    depth == 1)
                    out.repeated_keys.insert(std::move(key));
            }
            break;
        case E::value:
            break;
        }
        return true;
    };
    try {
        out.value = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (TooDeep const&) {
        return tl::unexpected(std::string(too_deep_message));
    } catch (nlohmann::json::exception const& e) {
        return tl::unexpected(parser_message(e));
    }
    return out;
}

Result<ParsedJson, std::string> outline_json(std::string_view text,
                                             std::span<std::string_view const> members) {
    ParsedJson out;
    Outliner outliner(out, members);
    // The same parser and options as parse_json (strict, no comments), so the same events and
    // messages in the same order; the parser itself reports a number too large for a double.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &outliner,
                                   nlohmann::json::input_format_t::json, true, false))
        return tl::unexpected(outliner.error());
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

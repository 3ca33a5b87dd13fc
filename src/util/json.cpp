#include "util/json.hpp"

#include <vector>

namespace orvantel_helper::util {

namespace {

struct TooDeep {};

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
        return tl::unexpected(std::string("recursion limit exceeded"));
    } catch (nlohmann::json::exception const& e) {
        // parse_error for malformed text, out_of_range for a number too large for a double
        // ("1e999"): both mean the text is not JSON this daemon can read.
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what.erase(0, pos + 2);
        return tl::unexpected(std::move(what));
    }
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

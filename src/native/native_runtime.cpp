/*
 * Converts the native side's status types to and from JSON and renders native errors as the text
 * clients see. to_json writes a BcuState, parse_permissions reads the framework's permission reply
 * in either of its two shapes, and NativeError::display picks the text for each error kind.
 */
#include "native/native_runtime.hpp"

#include "util/json.hpp"
#include "util/json_object_reader.hpp"

namespace orvantel_helper::native {

nlohmann::json to_json(BcuState const& s) {
    // Absent texts become JSON null rather than being left out, so every record carries the same
    // ten keys.
    auto opt = [](std::optional<std::string> const& v) -> nlohmann::json {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"installed", s.installed},
                          {"running", s.running},
                          {"permissions_ready", s.permissions_ready},
                          {"accessibility", s.accessibility},
                          {"screen_recording", s.screen_recording},
                          {"base_url", opt(s.base_url)},
                          {"app_path", opt(s.app_path)},
                          {"binary_path", opt(s.binary_path)},
                          {"release_version", s.release_version},
                          {"last_error", opt(s.last_error)}};
}

std::optional<PermissionsState> parse_permissions(std::string_view text) {
    auto parsed = util::parse_json(text);
    if (!parsed) return std::nullopt;
    auto const& v = parsed->value;
    // The array form is positional: accessibility, screen_recording, audio in that order, so
    // [true,false,true] grants accessibility and audio but not screen recording.
    if (v.is_array()) {
        if (v.size() != 3 || !v[0].is_boolean() || !v[1].is_boolean() || !v[2].is_boolean())
            return std::nullopt;
        return PermissionsState{v[0].get<bool>(), v[1].get<bool>(), v[2].get<bool>()};
    }
    util::JsonObjectReader reader(*parsed);
    auto accessibility = reader.required_bool("accessibility");
    auto screen_recording = reader.required_bool("screen_recording");
    auto audio = reader.required_bool("audio");
    // One check after all three reads; the three optionals are dereferenced only when it passes.
    if (reader.failure()) return std::nullopt;
    return PermissionsState{*accessibility, *screen_recording, *audio};
}

std::string NativeError::display() const {
    switch (kind) {
    case Kind::Unavailable: return "native_runtime_unavailable";
    case Kind::BcuUnavailable: return "bcu_unavailable: " + message;
    case Kind::Native: return "native_error: " + message;
    }
    // Reached only for a kind value outside the three enumerators, such as one cast from an
    // integer.
    return "native_error: " + message;
}

} // namespace orvantel_helper::native

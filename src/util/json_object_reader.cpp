/*
 * Reads the members of one JSON object by type, recording at most one failure. Each typed accessor
 * goes through `typed`, which asks `member` for the key and then checks its type. `member` first
 * refuses a key the parsed text gave more than once, then reports an absent key. Every path
 * records failures through `fail`, which keeps only the first, so once a failure is set every
 * accessor returns nothing. `describe` turns the kept failure into its message.
 */
#include "util/json_object_reader.hpp"

#include <fmt/format.h>

namespace orvantel_helper::util {

std::string describe(JsonReadFailure const& failure) {
    using Kind = JsonReadFailure::Kind;
    switch (failure.kind) {
    case Kind::NotAnObject:
        return fmt::format("invalid type: {}, expected {}", failure.found, failure.expected);
    case Kind::Missing: return fmt::format("missing field `{}`", failure.member);
    case Kind::Repeated: return fmt::format("duplicate field `{}`", failure.member);
    case Kind::WrongType:
        return fmt::format("{}: invalid type: {}, expected {}", failure.member, failure.found,
                           failure.expected);
    }
    // Reached only for a kind outside the four enumerators, and gives an empty message.
    return {};
}

// The delegating constructor runs first, so a NotAnObject failure is recorded before the
// repeated-key set is attached.
JsonObjectReader::JsonObjectReader(ParsedJson const& parsed) : JsonObjectReader(parsed.value) {
    repeated_keys_ = &parsed.repeated_keys;
}

JsonObjectReader::JsonObjectReader(nlohmann::json const& value) : value_(value) {
    if (!value_.is_object())
        fail({JsonReadFailure::Kind::NotAnObject, {}, "a map", json_type_name(value_)});
}

void JsonObjectReader::fail(JsonReadFailure failure) {
    if (!failure_) failure_ = std::move(failure);
}

void JsonObjectReader::refuse_repeated(std::initializer_list<std::string_view> keys) {
    // Returns early when a failure is already kept or the reader has no repeated-key set, as for a
    // plain value.
    if (failure_ || repeated_keys_ == nullptr) return;
    for (auto key : keys)
        if (repeated_keys_->contains(std::string(key))) {
            fail({JsonReadFailure::Kind::Repeated, std::string(key), {}, {}});
            return;
        }
}

nlohmann::json const* JsonObjectReader::find(std::string_view key) const {
    // Checks the type itself because it runs even after a NotAnObject failure and records nothing.
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
}

nlohmann::json const* JsonObjectReader::member(std::string_view key, bool required) {
    if (failure_) return nullptr;
    std::string k(key);
    // The repeated check comes before the presence and type checks, so a duplicated key of the
    // wrong type reports Repeated.
    if (repeated_keys_ != nullptr && repeated_keys_->contains(k)) {
        fail({JsonReadFailure::Kind::Repeated, std::move(k), {}, {}});
        return nullptr;
    }
    auto it = value_.find(k);
    // For an optional read, null counts as absent. With {"a":null}, optional_string("a") gives
    // nullopt and no failure. required_string("a") reaches typed and fails as WrongType.
    if (it == value_.end() || (!required && it->is_null())) {
        if (required) fail({JsonReadFailure::Kind::Missing, std::move(k), {}, {}});
        return nullptr;
    }
    return &*it;
}

template <class Has>
nlohmann::json const* JsonObjectReader::typed(std::string_view key, bool required, Has has,
                                              std::string_view expected) {
    auto const* v = member(key, required);
    // Null here means an absent optional member or an earlier failure, so no type is checked.
    if (v == nullptr || has(*v)) return v;
    fail({JsonReadFailure::Kind::WrongType, std::string(key), expected, json_type_name(*v)});
    return nullptr;
}

std::optional<std::string> JsonObjectReader::optional_string(std::string_view key) {
    auto const* v = typed(key, false, [](auto const& j) { return j.is_string(); }, "a string");
    if (v == nullptr) return std::nullopt;
    return v->get<std::string>();
}

std::string JsonObjectReader::required_string(std::string_view key) {
    auto const* v = typed(key, true, [](auto const& j) { return j.is_string(); }, "a string");
    // An empty string is returned on failure, so callers tell it from a real empty value only
    // through failure().
    if (v == nullptr) return {};
    return v->get<std::string>();
}

std::optional<std::uint64_t> JsonObjectReader::optional_u64(std::string_view key) {
    auto const* v =
        typed(key, false, [](auto const& j) { return j.is_number_unsigned(); }, "u64");
    if (v == nullptr) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<bool> JsonObjectReader::optional_bool(std::string_view key) {
    auto const* v = typed(key, false, [](auto const& j) { return j.is_boolean(); }, "a boolean");
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
}

std::optional<bool> JsonObjectReader::required_bool(std::string_view key) {
    auto const* v = typed(key, true, [](auto const& j) { return j.is_boolean(); }, "a boolean");
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
}

std::optional<nlohmann::json> JsonObjectReader::optional_value(std::string_view key) {
    // Takes no type check, so any non-null member is returned as a copy.
    auto const* v = member(key, false);
    if (v == nullptr) return std::nullopt;
    return *v;
}

} // namespace orvantel_helper::util

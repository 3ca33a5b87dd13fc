#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace orvantel_helper::util {

// Why a member of a JSON object could not be read. Callers turn it into their own answer; the
// usual wording is `describe`.
struct JsonReadFailure {
    enum class Kind {
        NotAnObject, // the value itself is not an object; `found` names its type
        Missing,     // a required member is absent
        Repeated,    // the member is given more than once
        WrongType,   // the member is there with another type than `expected`
    };
    Kind kind = Kind::NotAnObject;
    std::string member;         // empty for NotAnObject
    std::string_view expected;  // "a string", "u64", "a boolean", "a map"
    std::string_view found;     // the value's type as json_type_name gives it

    bool operator==(JsonReadFailure const&) const = default;
};

// "invalid type: a string, expected a map", "missing field `otc`", "duplicate field `otc`",
// "otc: invalid type: an integer, expected a string".
std::string describe(JsonReadFailure const& failure);

// Reads the members of one JSON object by type. The first failure is kept and every later read
// returns nothing, so a caller reads all it needs and then looks at `failure()` once. JSON null
// reads as an absent optional member. The value (and the repeated-key set) must outlive the
// reader. Not thread-safe; one reader per value and caller.
class JsonObjectReader {
public:
    // Repeated keys are known only for a parsed text; a plain value has none.
    explicit JsonObjectReader(ParsedJson const& parsed);
    explicit JsonObjectReader(nlohmann::json const& value);

    std::optional<std::string> optional_string(std::string_view key);
    std::string required_string(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);
    std::optional<bool> optional_bool(std::string_view key);
    std::optional<bool> required_bool(std::string_view key);
    std::optional<nlohmann::json> optional_value(std::string_view key);

    // The member as given, null included, or nothing when it is absent or the value is not an
    // object. Records no failure: for answers whose members may take more than one shape.
    nlohmann::json const* find(std::string_view key) const;

    // Fails on the first of `keys` given more than once, before any member is read, for callers
    // that refuse a repeated key ahead of every other fault.
    void refuse_repeated(std::initializer_list<std::string_view> keys);

    // Records a failure the caller found itself; the first failure is still the one kept.
    void fail(JsonReadFailure failure);

    std::optional<JsonReadFailure> const& failure() const { return failure_; }

private:
    nlohmann::json const* member(std::string_view key, bool required);
    // The member when it has the type `has` tests, else a WrongType failure and nothing.
    template <class Has>
    nlohmann::json const* typed(std::string_view key, bool required, Has has,
                                std::string_view expected);

    nlohmann::json const& value_;
    std::set<std::string> const* repeated_keys_ = nullptr;
    std::optional<JsonReadFailure> failure_;
};

} // namespace orvantel_helper::util

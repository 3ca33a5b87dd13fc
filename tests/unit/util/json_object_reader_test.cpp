/*
 * Tests JsonObjectReader, which reads typed members out of a parsed JSON object and keeps the
 * first failure it meets. Once a failure is recorded, later reads return nothing, so the order of
 * reads decides which fault is reported. Optional reads treat null as absent, while a required
 * read of null fails. refuse_repeated makes duplicates of the named keys fail ahead of other
 * faults, and describe() formats the recorded failure as text.
 */
#include "util/json_object_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

// Results of one read() pass, one field per member read.
struct Read {
    std::string name;
    std::optional<std::uint64_t> count;
    std::optional<bool> flag;
    std::optional<std::string> note;
    std::string failure; // describe() of the failure, or "ok"
};

// The reads a typical caller makes, in its order.
Read read(std::string_view text, std::initializer_list<std::string_view> refused = {}) {
    // parse_json must keep repeated keys visible, since duplicates are reported from its result.
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    JsonObjectReader reader(*parsed);
    // refuse_repeated is only called when keys are given, so the default path checks duplicates as
    // it reads.
    if (refused.size() > 0) reader.refuse_repeated(refused);
    Read out;
    // The reads run in this order, and the first fault among them is the one reported.
    out.name = reader.required_string("name");
    out.count = reader.optional_u64("count");
    out.flag = reader.optional_bool("flag");
    out.note = reader.optional_string("note");
    out.failure = reader.failure() ? describe(*reader.failure()) : "ok";
    return out;
}

TEST(JsonObjectReader, ReadsTypedMembersAndNullAsAbsent) {
    auto r = read(R"({"name":"n","count":7,"flag":true,"note":"x","other":[1,1]})");
    EXPECT_EQ(r.failure, "ok");
    EXPECT_EQ(r.name, "n");
    EXPECT_EQ(r.count, 7u);
    EXPECT_EQ(r.flag, true);
    EXPECT_EQ(r.note, "x");

    // An empty name is still a string and is accepted, while nulls in optional members read as
    // absent without a failure.
    r = read(R"({"name":"","count":null,"flag":null,"note":null})");
    EXPECT_EQ(r.failure, "ok");
    EXPECT_EQ(r.count, std::nullopt);
    EXPECT_EQ(r.flag, std::nullopt);
    EXPECT_EQ(r.note, std::nullopt);
    // Only the keys read are refused when repeated.
    EXPECT_EQ(read(R"({"name":"n","x":1,"x":2})").failure, "ok");
}

TEST(JsonObjectReader, NamesTheFirstFailureAndReadsNothingAfterIt) {
    struct Case {
        std::string_view text, failure;
    };
    // A negative integer and a float are both refused as u64, and the message names the JSON kind
    // that was found.
    constexpr Case cases[] = {
        {"[1]", "invalid type: a sequence, expected a map"},
        {"null", "invalid type: null, expected a map"},
        {R"("name")", "invalid type: a string, expected a map"},
        {"{}", "missing field `name`"},
        {R"({"name":null})", "name: invalid type: null, expected a string"},
        {R"({"name":1})", "name: invalid type: an integer, expected a string"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"name":"n","count":-1})", "count: invalid type: an integer, expected u64"},
        {R"({"name":"n","count":1.5})", "count: invalid type: a floating point number, expected u64"},
        {R"({"name":"n","count":"1"})", "count: invalid type: a string, expected u64"},
        {R"({"name":"n","flag":"yes"})", "flag: invalid type: a string, expected a boolean"},
        {R"({"name":"n","note":{}})", "note: invalid type: a map, expected a string"},
        {R"({"name":"n","note":"a","note":"b"})", "duplicate field `note`"},
        // Members are looked at in the order they are read: the first fault wins.
        {R"({"name":1,"count":"x","flag":0})", "name: invalid type: an integer, expected a string"},
        {R"({"count":"x"})", "missing field `name`"},
        {R"({"name":"n","count":"x","note":"a","note":"b"})",
         "count: invalid type: a string, expected u64"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        EXPECT_EQ(r.failure, c.failure);
        // note is read last, so every failure recorded earlier, including a fault in note itself,
        // leaves it empty.
        EXPECT_EQ(r.note, std::nullopt); // read after the failure: nothing, even when present
    }
}

// Refused duplicates win over the wrong type of name. The flag duplicate is reported even though
// note's duplicate comes first in the text.
TEST(JsonObjectReader, RefusedRepeatsComeBeforeEveryOtherFault) {
    EXPECT_EQ(read(R"({"name":1,"note":"a","note":"b"})", {"name", "note"}).failure,
              "duplicate field `note`");
    EXPECT_EQ(read(R"({"note":"a","note":"b","flag":1,"flag":2})", {"flag", "note"}).failure,
              "duplicate field `flag`");
    // A value that is not an object fails before refused duplicates are looked for.
    EXPECT_EQ(read("[]", {"name"}).failure, "invalid type: a sequence, expected a map");
}

TEST(JsonObjectReader, PlainValuesAndMembersOfMoreThanOneShape) {
    auto value = nlohmann::json::parse(R"({"a":null,"b":{"granted":true},"c":5})");
    JsonObjectReader reader(value);
    // find tells a member given as null apart from a missing one, which returns nullptr.
    ASSERT_NE(reader.find("a"), nullptr); // null is given, not absent
    EXPECT_TRUE(reader.find("a")->is_null());
    EXPECT_EQ(reader.find("missing"), nullptr);
    EXPECT_EQ(JsonObjectReader(*reader.find("b")).optional_bool("granted"), true);
    // find and a reader built on a nested member leave this reader's failure empty.
    EXPECT_EQ(reader.failure(), std::nullopt); // find records nothing
    EXPECT_EQ(reader.optional_value("c"), nlohmann::json(5));
    // optional_value returns the raw member, while the typed read of the same integer fails and
    // records the fault.
    EXPECT_EQ(reader.required_bool("c"), std::nullopt);
    EXPECT_EQ(describe(*reader.failure()), "c: invalid type: an integer, expected a boolean");

    auto array = nlohmann::json::array();
    // On a non-object, find returns nullptr and optional reads return nothing.
    JsonObjectReader not_object(array);
    EXPECT_EQ(not_object.find("a"), nullptr);
    EXPECT_EQ(not_object.optional_string("a"), std::nullopt);

    // A failure the caller found is kept only when it is the first.
    JsonObjectReader caller(value);
    // fail() keeps only the first failure given, whether from the caller or from a read.
    caller.fail({JsonReadFailure::Kind::Repeated, "x", {}, {}});
    caller.fail({JsonReadFailure::Kind::Missing, "y", {}, {}});
    EXPECT_EQ(describe(*caller.failure()), "duplicate field `x`");
    // After a failure, even a present member reads as nothing.
    EXPECT_EQ(caller.optional_value("c"), std::nullopt);
}

} // namespace
} // namespace orvantel_helper::util

/*
 * Tests StubRuntime's fixed answers: its state serializes to defaults, permission queries give the
 * default PermissionsState, reveal_app succeeds, and the background computer-use operations fail
 * with "native_runtime_unavailable". It also pins NativeError's display texts and what
 * parse_permissions accepts.
 */
#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "util/json.hpp"

namespace orvantel_helper::native {
namespace {

TEST(StubRuntime, AnswersWithDefaults) {
    StubRuntime stub;
    // The compact dump lists keys in sorted order; unset strings are null, not empty, and
    // release_version holds a fixed name.
    EXPECT_EQ(util::dump_compact(to_json(stub.bcu_state())),
              R"({"accessibility":false,"app_path":null,"base_url":null,"binary_path":null,)"
              R"("installed":false,"last_error":null,"permissions_ready":false,)"
              R"("release_version":"nested-background-computer-use","running":false,)"
              R"("screen_recording":false})");
    EXPECT_EQ(stub.permissions_state(), PermissionsState{});
    EXPECT_EQ(stub.request_permissions(), PermissionsState{});
    // reveal_app succeeds even though bcu_reveal on the next line fails.
    EXPECT_TRUE(stub.reveal_app().has_value());
    ASSERT_FALSE(stub.bcu_reveal().has_value());
    EXPECT_EQ(stub.bcu_reveal().error().display(), "native_runtime_unavailable");
    EXPECT_EQ(stub.bcu_install().error().display(), "native_runtime_unavailable");
    EXPECT_EQ(stub.bcu_proxy("GET", "/x", std::string("{}"), 10).error().display(),
              "native_runtime_unavailable");
}

TEST(NativeError, DisplayTexts) {
    // display() joins a prefix chosen by the error's kind to the message with ": ", keeping the
    // separator when the message is empty.
    EXPECT_EQ(NativeError::bcu_unavailable("late").display(), "bcu_unavailable: late");
    EXPECT_EQ(NativeError::native("").display(), "native_error: ");
}

TEST(Permissions, ParsesObjectsAndTriples) {
    struct Case {
        std::string_view text;
        std::optional<PermissionsState> expect;
    };
    // An object with the three boolean keys parses, extra keys ignored, as does an array of
    // exactly three booleans. A missing, non-boolean or duplicated key, a wrong array length,
    // another JSON type or non-JSON text gives nullopt.
    Case const cases[] = {
        {R"({"accessibility":true,"screen_recording":false,"audio":true,"ok":1})",
         PermissionsState{true, false, true}},
        {R"([false,true,false])", PermissionsState{false, true, false}},
        {R"({"accessibility":true,"screen_recording":true})", std::nullopt},
        {R"({"accessibility":true,"screen_recording":true,"audio":"yes"})", std::nullopt},
        {R"({"accessibility":true,"accessibility":true,"screen_recording":true,"audio":true})",
         std::nullopt},
        {R"([true,true])", std::nullopt},
        {R"([true,true,true,true])", std::nullopt},
        {R"(true)", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_permissions(c.text), c.expect);
    }
}

} // namespace
} // namespace orvantel_helper::native

/*
 * Checks that permissions_json emits its three flags, plus ok set to true, as compact JSON with
 * the keys in alphabetical order.
 */
#include "routes/permissions.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace orvantel_helper::routes::permissions {
namespace {

TEST(PermissionsJson, KeysInOrder) {
    EXPECT_EQ(util::dump_compact(permissions_json({true, false, true})),
              R"({"accessibility":true,"audio":true,"ok":true,"screen_recording":false})");
}

} // namespace
} // namespace orvantel_helper::routes::permissions

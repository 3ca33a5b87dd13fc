/*
 * Checks that exit_status maps success to 0 and an error to 1, writing "Error:" with the message,
 * then each cause on its own indented line to standard error.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

namespace orvantel_helper::app {
namespace {

TEST(ExitStatus, ErrorLineAndCauses) {
    EXPECT_EQ(exit_status(Result<void>{}), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status(tl::unexpected(Error{"bind failed", {"port taken", "really"}})), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: bind failed\n\nCaused by:\n    port taken\n    really\n");
}

} // namespace
} // namespace orvantel_helper::app

#pragma once

// Old include path, kept only while tests rewritten on another branch still include it
// (security_sender_test, guard_sender_test, guard_test); new tests include the kit headers.
// Remove once nothing includes it.
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::testing {
using ScratchDir = TempHome;
} // namespace orvantel_helper::testing

#pragma once

// Old include path, kept only while tests rewritten on another branch still include it
// (security_sender_test, guard_sender_test, guard_test); new tests include the kit headers.
// Remove once nothing includes it.
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/process_figures.hpp"

namespace orvantel_helper::testing {
using Daemon = DaemonProcess;
} // namespace orvantel_helper::testing

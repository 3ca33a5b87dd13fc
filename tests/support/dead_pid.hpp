#pragma once

#include <sys/types.h>

namespace orvantel_helper::testing {

// The pid of a child that has exited and been reaped, so no process has it (until the system
// hands it out again, which takes a whole turn of the pid space).
pid_t dead_pid();

} // namespace orvantel_helper::testing

#pragma once

#include <sys/resource.h>

#include "util/result.hpp"

namespace orvantel_helper::app {

// The soft limit on open files before and after raise_open_file_limit.
struct OpenFileLimit {
    rlim_t before = 0;
    rlim_t after = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit, so each of thousands of keep-alive connections
// gets a descriptor (login shells and service managers often start processes at 256 or 1024). On
// macOS the target is capped by kern.maxfilesperproc (the hard limit there is often unlimited,
// which setrlimit refuses as a soft limit), and a refusal is retried with OPEN_MAX. A soft limit
// already as high is left as it is.
Result<OpenFileLimit> raise_open_file_limit();

} // namespace orvantel_helper::app

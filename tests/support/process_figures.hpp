#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

// Figures of a process that the load and fault tests read, and the limits they need.
namespace orvantel_helper::testing {

// Raises the soft limit on open files towards `wanted` (never above the hard limit) and returns
// the soft limit in force afterwards. Children inherit it.
rlim_t raise_open_file_limit(rlim_t wanted);

// A field of /proc/<pid>/status in KiB ("RssAnon", "VmRSS"); nothing when it cannot be read.
std::optional<std::size_t> proc_status_kib(pid_t pid, std::string const& field);

// How many file descriptors the process has open (its connections among them).
std::size_t open_descriptor_count(pid_t pid);

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose allocators keep freed
// memory in quarantine, so resident-memory figures mean nothing there.
bool sanitizer_build();

} // namespace orvantel_helper::testing

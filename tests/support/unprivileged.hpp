#pragma once

#include <filesystem>
#include <functional>

#include <sys/types.h>

namespace orvantel_helper::testing {

// The user and group id tests switch to when they run as root, so that permissions bind.
inline constexpr uid_t unprivileged_id = 65534;

// Runs `body` in a child process with the privileges of an ordinary user (unprivileged_id when
// the tests run as root) and gives its exit status, or -1. The paths the body uses must be
// reachable by that user.
int run_unprivileged(std::function<int()> const& body);

// Gives the tree to the user run_unprivileged runs as (nothing happens unless root).
void give_to_unprivileged(std::filesystem::path const& root);

} // namespace orvantel_helper::testing

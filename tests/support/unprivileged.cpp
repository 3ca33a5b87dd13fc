/*
 * Runs a callable in a forked child that, when started as root, switches to group and then user
 * unprivileged_id before calling it, and hands ownership of a tree to that id so the child can
 * work in it.
 */
#include "support/unprivileged.hpp"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

namespace orvantel_helper::testing {

int run_unprivileged(std::function<int()> const& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Group first, because after setuid the child can no longer change its group; exit status
        // 125 marks a failed switch.
        if (::geteuid() == 0 && (::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0))
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    // waitpid is retried only on EINTR; a child ended by a signal gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void give_to_unprivileged(std::filesystem::path const& root) {
    if (::geteuid() != 0) return;
    ::lchown(root.c_str(), unprivileged_id, unprivileged_id);
    // Directory symlinks are not descended into and lchown leaves link targets alone, so only the
    // entries under root change owner.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), unprivileged_id, unprivileged_id);
}

} // namespace orvantel_helper::testing

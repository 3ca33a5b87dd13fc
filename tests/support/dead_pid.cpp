/*
 * Hands back the pid of a child that has already exited and been reaped, so no live process holds
 * it.
 */
#include "support/dead_pid.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace orvantel_helper::testing {

pid_t dead_pid() {
    pid_t pid = ::fork();
    // _exit ends the child at once and skips the atexit handlers and stdio buffers it copied from
    // the parent.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace orvantel_helper::testing

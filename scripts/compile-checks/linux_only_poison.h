/* Forced-included (-include) into every file of the portable build with ORVANTEL_POISON_LINUX_ONLY
 * (CI's test-asan leg): each name below exists on Linux but not on macOS, so using one outside the
 * code that util/platform.hpp's Linux-only features guard fails to compile here, as it would on a
 * Mac. The system headers that declare them come first, so their own declarations are not caught;
 * the names are then poisoned for the rest of the file. ORVANTEL_NO_POISON exempts a file (Asio's
 * own implementation, which compiles its Linux reactor on Linux). */
#if !defined(ORVANTEL_LINUX_ONLY_POISON_H) && !defined(ORVANTEL_NO_POISON)
#define ORVANTEL_LINUX_ONLY_POISON_H

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef O_PATH
#undef O_NOATIME
#undef O_TMPFILE
#undef RWF_NOWAIT
#undef SYS_openat2
#undef SYS_gettid
#undef MSG_MORE
#undef M_ARENA_MAX
#undef M_MMAP_THRESHOLD
#undef M_TRIM_THRESHOLD
#undef CLONE_NEWNS
#undef CLONE_NEWNET
#undef SO_PEERCRED
#undef AF_NETLINK
#undef NETLINK_SOCK_DIAG
#undef EPOLL_CLOEXEC
#undef IN_CLOEXEC

#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK O_PATH O_NOATIME O_TMPFILE RWF_NOWAIT
#pragma GCC poison SYS_openat2 SYS_gettid MSG_MORE M_ARENA_MAX M_MMAP_THRESHOLD M_TRIM_THRESHOLD
#pragma GCC poison CLONE_NEWNS CLONE_NEWNET SO_PEERCRED AF_NETLINK NETLINK_SOCK_DIAG
#pragma GCC poison EPOLL_CLOEXEC IN_CLOEXEC
#pragma GCC poison pipe2 accept4 dup3 preadv2 pwritev2 getrandom mallopt malloc_trim
#pragma GCC poison unshare setns mount umount2 inotify_init1 epoll_create1 eventfd memfd_create
#pragma GCC poison sendfile prctl gettid sched_getaffinity

#endif

#pragma once

// Which platform features this build uses, decided here and nowhere else. Each ORVANTEL_HAS_* is
// 0 or 1 and code tests it with `#if`, never the compiler's own system macros, so that the
// portable build (CMake option ORVANTEL_PORTABLE, which defines ORVANTEL_PORTABLE=1) turns every
// Linux-only feature off on Linux and the unit, integration and process tests run the paths a Mac
// takes. Every feature below has a portable fallback beside it in the file that uses it.
//
// ORVANTEL_DARWIN_API_CHECK is a compile check only: it selects the Apple branches on Linux,
// against the declarations of scripts/compile-checks/darwin_api.h, to find out whether they
// compile (defining __APPLE__ itself would misconfigure the standard library's own headers).

#include <boost/version.hpp>

#if defined(__APPLE__) || defined(ORVANTEL_DARWIN_API_CHECK)
#define ORVANTEL_DARWIN 1
#else
#define ORVANTEL_DARWIN 0
#endif

#if defined(ORVANTEL_PORTABLE) && ORVANTEL_PORTABLE
#define ORVANTEL_LINUX_EXTRAS 0
#elif defined(__linux__) && !ORVANTEL_DARWIN
#define ORVANTEL_LINUX_EXTRAS 1
#else
#define ORVANTEL_LINUX_EXTRAS 0
#endif

// The owner of a local TCP socket from the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
#define ORVANTEL_HAS_SOCK_DIAG ORVANTEL_LINUX_EXTRAS

// The owner of a local TCP socket from Darwin's list of every TCP socket
// (sysctl net.inet.tcp.pcblist64, read by util/pcblist.hpp).
#define ORVANTEL_HAS_PCBLIST ORVANTEL_DARWIN

// openat2 with RESOLVE_CACHED and preadv2 with RWF_NOWAIT: reads that fail rather than wait for a
// disk (Linux 5.12 and later; the kernel headers must know them, and an older kernel refuses the
// calls, which sends the read the ordinary way).
#if ORVANTEL_LINUX_EXTRAS && __has_include(<linux/openat2.h>)
#define ORVANTEL_HAS_CACHED_READ 1
#else
#define ORVANTEL_HAS_CACHED_READ 0
#endif

// The keep-alive read that skips a recv bound to fail, hooked into the epoll reactor of the Boost
// it was written against and measured on, 1.81 (util/drained_read.hpp); off with any other.
#if ORVANTEL_LINUX_EXTRAS && BOOST_VERSION / 100 == 1081
#define ORVANTEL_HAS_EPOLL_DRAINED_READ 1
#else
#define ORVANTEL_HAS_EPOLL_DRAINED_READ 0
#endif

// The epoll reactor's per-socket records on pages of their own (util/asio_impl.cpp), apart from
// the heap they would otherwise pin after a flood of connections. Hooked into the record pool of
// Boost 1.81's reactor; later releases take the pool's memory from an allocator instead, and the
// hook is off with them.
#if ORVANTEL_LINUX_EXTRAS && BOOST_VERSION / 100 == 1081
#define ORVANTEL_HAS_REACTOR_RECORD_SLAB 1
#else
#define ORVANTEL_HAS_REACTOR_RECORD_SLAB 0
#endif

// glibc's allocator settings (mallopt) and its heap trim (malloc_trim).
#if ORVANTEL_LINUX_EXTRAS && defined(__GLIBC__)
#define ORVANTEL_HAS_GLIBC_MALLOPT 1
#else
#define ORVANTEL_HAS_GLIBC_MALLOPT 0
#endif

// madvise(MADV_HUGEPAGE): transparent huge pages on request for large fresh buffers.
#define ORVANTEL_HAS_HUGE_PAGE_ADVICE ORVANTEL_LINUX_EXTRAS

// /proc/self/fd: the path an open descriptor names now; elsewhere the path is resolved again.
#define ORVANTEL_HAS_PROC_SELF_FD ORVANTEL_LINUX_EXTRAS

// getrandom(2); elsewhere arc4random_buf (Darwin, the BSDs, glibc 2.36 and later).
#define ORVANTEL_HAS_GETRANDOM ORVANTEL_LINUX_EXTRAS

// SOCK_CLOEXEC and the other socket-type flags; elsewhere fcntl(FD_CLOEXEC) after socket().
#define ORVANTEL_HAS_SOCK_FLAGS ORVANTEL_LINUX_EXTRAS

// Darwin's main run loop (CoreFoundation's CFRunLoop), which the main thread services while no
// framework event loop runs; elsewhere a queue of the daemon's own plays its part.
#define ORVANTEL_HAS_CF_RUN_LOOP ORVANTEL_DARWIN

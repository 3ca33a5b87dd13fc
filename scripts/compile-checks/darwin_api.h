/* The Darwin interfaces that the daemon's Apple branches call, declared as Apple documents them
 * (man pages sysctlbyname(3), confstr(3), fcntl(2), pthread_setname_np(3), dyld(3), and the
 * CoreFoundation reference for CFRunLoop), so that the compile check can build those branches on
 * Linux: it force-includes this file and defines ORVANTEL_DARWIN_API_CHECK, which makes
 * util/platform.hpp take the Darwin side. Nothing here is linked or run. */
#ifndef ORVANTEL_DARWIN_API_H
#define ORVANTEL_DARWIN_API_H

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* <sys/sysctl.h> */
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

/* <fcntl.h>, <limits.h>, <unistd.h> */
#define F_FULLFSYNC 51
#ifndef OPEN_MAX
#define OPEN_MAX 10240
#endif
#define _CS_DARWIN_USER_TEMP_DIR 65537

/* <mach-o/dyld.h> */
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

/* <pthread.h>: Darwin names the calling thread only; glibc's two-argument form is renamed away. */
#define pthread_setname_np orvantel_darwin_pthread_setname_np
int orvantel_darwin_pthread_setname_np(const char* name);
int pthread_main_np(void);

/* <CoreFoundation/CFRunLoop.h> */
typedef unsigned char Boolean;
typedef double CFTimeInterval;
typedef int32_t SInt32;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFRunLoop* CFRunLoopRef;
enum {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4
};
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;
CFRunLoopRef CFRunLoopGetMain(void);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);

/* <dispatch/dispatch.h>: the main queue, where a framework hops to the main thread. */
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void*);
dispatch_queue_t orvantel_darwin_dispatch_get_main_queue(void);
#define dispatch_get_main_queue() orvantel_darwin_dispatch_get_main_queue()
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

#ifdef __cplusplus
}
#endif

#endif

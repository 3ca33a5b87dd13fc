#include "app/main_thread.hpp"

#include <chrono>

#include "util/platform.hpp"
#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#endif

namespace orvantel_helper::app {

MainThreadLoop& MainThreadLoop::instance() {
    // Never destroyed: a framework thread may post while the process exits.
    static auto* loop = new MainThreadLoop();
    return *loop;
}

#if ORVANTEL_HAS_CF_RUN_LOOP

void MainThreadLoop::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        lock.unlock();
        // Returns on stop(), after a second at the latest (a stop() that came just before the
        // call is seen then), or at once while the loop has no source at all.
        auto why = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
        lock.lock();
        if (why == kCFRunLoopRunFinished)
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; });
    }
}

void MainThreadLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopStop(main);
    CFRunLoopWakeUp(main);
}

void MainThreadLoop::post(void (*work)(void*), void* context) {
    dispatch_async_f(dispatch_get_main_queue(), context, work);
}

#else

void MainThreadLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        auto task = tasks_.front();
        tasks_.pop_front();
        lock.unlock();
        task.work(task.context);
        lock.lock();
    }
}

void MainThreadLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void MainThreadLoop::post(void (*work)(void*), void* context) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back({work, context});
    }
    wake_.notify_all();
}

#endif

} // namespace orvantel_helper::app

#if !ORVANTEL_HAS_CF_RUN_LOOP
// The way to the main thread for a framework on a system without a main dispatch queue: the
// same shape as dispatch_async_f. Work posted while nothing services the queue waits for it.
extern "C" __attribute__((visibility("default"))) void
orvantel_main_queue_async_f(void* context, void (*work)(void*)) {
    orvantel_helper::app::MainThreadLoop::instance().post(work, context);
}
#endif

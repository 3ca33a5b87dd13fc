#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

// The main thread's run loop while no framework event loop holds it. A framework calls the main
// thread from its other threads (to show a window, to ask for a permission) and waits for the
// answer; once its own loop has returned, or when it has none, someone must still service those
// calls, or the waiting thread waits forever. On Darwin that is the system's main run loop
// (CFRunLoop, which also drains the main dispatch queue). Elsewhere a queue of the daemon's own
// plays its part, and a framework reaches it through the C function
// orvantel_main_queue_async_f(context, work), exported by the daemon's executable.
// Process-wide; stop() and post() may be called from any thread, run() only on the main thread.
namespace orvantel_helper::app {

class MainThreadLoop {
public:
    static MainThreadLoop& instance();

    // Services the main run loop until stop() has been called (a stop() that came first makes it
    // return at once).
    void run();
    // Makes run() return; later calls to run() return at once.
    void stop();
    // Runs work(context) on the main thread the next time run() services it (not on Darwin,
    // where the main dispatch queue is the way in).
    void post(void (*work)(void*), void* context);

private:
    MainThreadLoop() = default;

    struct Task {
        void (*work)(void*);
        void* context;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopped_ = false;
};

} // namespace orvantel_helper::app

#include "util/blocking_pool.hpp"

#include <functional>
#include <memory>
#include <system_error>

#include <pthread.h>

#include "util/platform.hpp"

namespace orvantel_helper::util {

namespace {

// Framework code runs on these threads. Darwin gives a thread it starts 512 KiB of stack where
// the main thread has 8 MiB, and code written for the main thread can need more than 512 KiB;
// every pool thread gets 8 MiB, as glibc gives by default (only touched pages cost memory).
constexpr std::size_t worker_stack_bytes = 8 * 1024 * 1024;

thread_local bool pool_thread = false; // set by BlockingPool::worker

void* run_body(void* body) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

// Starts a detached thread with the pool's stack size; throws std::system_error.
void start_detached_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        ::pthread_attr_setstacksize(&attr, worker_stack_bytes);
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = ::pthread_create(&thread, &attr, run_body, owned.get());
        ::pthread_attr_destroy(&attr);
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
    (void)owned.release(); // the thread owns it now
}

} // namespace

BlockingPool& BlockingPool::instance() {
    // Never destroyed: detached workers may still be finishing a call while the process exits.
    static auto* pool = new BlockingPool();
    return *pool;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    try {
        start_detached_thread([this] { worker(); });
    } catch (...) {
        lock.lock();
        --threads_;
        throw;
    }
}

bool BlockingPool::on_pool_thread() { return pool_thread; }

void BlockingPool::worker() {
    pool_thread = true;
#if ORVANTEL_DARWIN
    pthread_setname_np("orvantel-native-bridge");
#elif defined(__GLIBC__)
    pthread_setname_np(pthread_self(), "orvantel-native"); // glibc allows 15 characters
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty()) {
            if (stopping_) {
                if (--threads_ == 0) drained_.notify_all();
                return;
            }
            ++idle_;
            bool woke = wake_.wait_for(lock, idle_timeout_, [this] {
                return !queue_.empty() || stopping_;
            });
            --idle_;
            if (!woke) {
                if (--threads_ == 0) drained_.notify_all();
                return;
            }
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

std::size_t BlockingPool::thread_count_for_test() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

} // namespace orvantel_helper::util

#include "util/blocking_pool.hpp"

#include <thread>

#include <pthread.h>

namespace orvantel_helper::util {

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
    std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "orvantel-native"); // Linux allows 15 characters
#elif defined(__APPLE__)
    pthread_setname_np("orvantel-native-bridge");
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

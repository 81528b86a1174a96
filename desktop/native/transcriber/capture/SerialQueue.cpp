/*
 * Runs submitted tasks one by one on a dedicated thread, using one condition to wake the worker
 * and another to tell waiters it is idle.
 */
#include "SerialQueue.h"

namespace kv {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::size_t SerialQueue::pending() {
    std::lock_guard guard(mutex_);
    return tasks_.size();
}

bool SerialQueue::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return idle_.wait_for(guard, limit, [this] { return tasks_.empty() && !busy_; });
}

void SerialQueue::run() {
    std::unique_lock guard(mutex_);
    for (;;) {
        wake_.wait(guard, [this] { return closing_ || !tasks_.empty(); });
        // An empty queue here means closing_ is set, so leftover tasks run before the thread ends.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        guard.unlock();
        task();
        // Captured objects are released outside the lock, and before busy_ clears, so a successful
        // waitIdle() means they are gone too.
        task = nullptr;
        guard.lock();
        busy_ = false;
        if (tasks_.empty()) idle_.notify_all();
    }
}

}  // namespace kv

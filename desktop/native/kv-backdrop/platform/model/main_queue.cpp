/*
 * Keeps timed tasks in an unsorted vector, guarded by one mutex together with the time, the clock
 * and the wake hook. The posting calls meet in Push, which turns a delay into an absolute due
 * time. RunDue searches for the earliest item afresh before each task, so work posted by a running
 * task takes its place in the order. Tasks, onTime and the wake hook run with the mutex released,
 * so they can call back into the queue.
 */
#include "platform/model/main_queue.h"

#include <algorithm>

namespace kv::model {

void MainQueue::Async(Task task) {
    Push(std::nullopt, 0, std::move(task));
}

void MainQueue::After(double delayMs, Task task) {
    Push(std::nullopt, std::max(delayMs, 0.0), std::move(task));
}

void MainQueue::At(double dueMs, Task task) {
    Push(dueMs, 0, std::move(task));
}

void MainQueue::Push(std::optional<double> dueMs, double delayMs, Task task) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // The clock is called with the mutex held, so it must not call back into this queue.
        const double now = clock_ ? clock_() : now_;
        items_.push_back(Item{dueMs ? *dueMs : now + delayMs, nextSeq_++, std::move(task)});
        wake = wake_;
    }
    if (wake) wake();
}

void MainQueue::SetWakeHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(hook);
}

std::size_t MainQueue::RunDue(double untilMs, const std::function<void(double)>& onTime) {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        double due = 0;
        {
            std::lock_guard lock(mutex_);
            auto next =
                std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
                    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
                });
            if (next == items_.end() || next->due > untilMs) {
                // Time passes even with nothing left to run: with tasks due at 10 and 30,
                // RunDue(20) runs one and leaves now_ at 20.
                now_ = std::max(now_, untilMs);
                return ran;
            }
            due = next->due;
            // Taken out of items_ before it runs, because the task may post and reallocate the
            // vector.
            task = std::move(next->task);
            items_.erase(next);
            now_ = std::max(now_, due);
        }
        if (onTime) onTime(due);
        task();
        ++ran;
    }
}

std::optional<double> MainQueue::NextDue() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    double best = items_.front().due;
    for (const Item& item : items_) best = std::min(best, item.due);
    return best;
}

std::size_t MainQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

double MainQueue::Now() const {
    std::lock_guard lock(mutex_);
    return clock_ ? clock_() : now_;
}

void MainQueue::SetClock(std::function<double()> nowMs) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(nowMs);
}

void MainQueue::SetNow(double nowMs) {
    std::lock_guard lock(mutex_);
    now_ = nowMs;
}

void MainQueue::Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

}  // namespace kv::model

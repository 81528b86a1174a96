#pragma once
// The model's main queue: asynchronous and delayed work on the model clock. Work may be posted
// from any thread (completions of the capture service arrive from its own threads); it runs only
// where RunDue is called, which is the main thread. Order: due time, then posting order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kv::model {

class MainQueue {
  public:
    using Task = std::function<void()>;

    // Any thread.
    void Async(Task task);
    void After(double delayMs, Task task);
    // At an absolute time on the clock.
    void At(double dueMs, Task task);

    // Called (from the posting thread) whenever work is queued, so a host loop can wake up.
    void SetWakeHook(std::function<void()> hook);

    // Runs, in order, every task due at or before `untilMs`, including tasks that those post
    // meanwhile. Before each task `onTime` receives its due time, so the clock can step there.
    // Main thread. Returns how many tasks ran.
    std::size_t RunDue(double untilMs, const std::function<void(double)>& onTime = {});

    std::optional<double> NextDue() const;
    std::size_t Pending() const;
    double Now() const;
    // Without a clock the queue keeps its own time, moved by SetNow and by the work it runs.
    void SetNow(double nowMs);
    // Work is stamped with this clock's time (ms) instead; it must be readable from any thread.
    void SetClock(std::function<double()> nowMs);
    void Clear();

  private:
    struct Item {
        double due;
        uint64_t seq;
        Task task;
    };
    void Push(std::optional<double> dueMs, double delayMs, Task task);

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    uint64_t nextSeq_ = 0;
    double now_ = 0;
    std::function<double()> clock_;
    std::function<void()> wake_;
};

}  // namespace kv::model

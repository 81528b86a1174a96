#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

// A labelled serial work queue on one thread of its own: tasks run one at a time, in submission
// order. Destruction runs what was already submitted, then joins the thread.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Never blocks on the task; safe from any thread, including from a task of this queue.
    void async(std::function<void()> task);
    // Waits until every task submitted so far has run, at most `limit`; true when drained.
    bool waitIdle(std::chrono::milliseconds limit);
    // Tasks submitted and not yet started.
    std::size_t pending();

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace kv

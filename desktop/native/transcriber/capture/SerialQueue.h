#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ports/TaskQueue.h"

namespace kv {

// A labelled serial work queue on one thread of its own: tasks run one at a time, in submission
// order. Destruction runs what was already submitted, then joins the thread.
class SerialQueue final : public TaskQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> task) override;
    // Waits until every task submitted so far has run, at most `limit`; true when drained.
    bool waitIdle(std::chrono::milliseconds limit);
    std::size_t pending() override;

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

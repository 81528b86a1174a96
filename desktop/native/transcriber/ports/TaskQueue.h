#pragma once

#include <cstddef>
#include <functional>

namespace kv {

// Where a capture stream hands its buffers over: tasks run one at a time, in submission order,
// on a thread that is not the capture's.
class TaskQueue {
  public:
    virtual ~TaskQueue() = default;
    // Never blocks on the task; safe from any thread, including from a task of this queue.
    virtual void async(std::function<void()> task) = 0;
    // Tasks submitted and not yet started.
    virtual std::size_t pending() = 0;
};

}  // namespace kv

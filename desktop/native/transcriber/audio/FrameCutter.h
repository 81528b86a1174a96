#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace kv {

// Cuts a timed stream of samples into 10 ms frames, keeping the rest for the next call.
class FrameCutter {
  public:
    explicit FrameCutter(int rate);

    std::size_t frameSamples() const { return frameSamples_; }
    // Samples heard from `at` on; `frame(samples, heardAt)` runs for every whole frame.
    void append(const float* samples, std::size_t count, double at,
                const std::function<void(float* frame, double heardAt)>& frame);
    // Hands over what no whole frame took, and forgets it; `at` is where it was heard.
    std::vector<float> takeRest(double& at);
    // Where the next sample would be heard if the stream runs on without a jump.
    double nextAt() const { return pendingAt_ + static_cast<double>(pending_.size()) / rate_; }

  private:
    const int rate_;
    const std::size_t frameSamples_;
    std::vector<float> pending_;
    double pendingAt_ = 0;
};

// The mean of the squared samples; 0 for none.
double meanSquare(const float* samples, std::size_t count);

}  // namespace kv

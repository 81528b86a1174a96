/*
 * Gathers pieces of any length in one pending vector, passes out each whole frame with its heard
 * time, and carries the remainder to the next append or to takeRest.
 */
#include "FrameCutter.h"

#include <utility>

namespace kv {

FrameCutter::FrameCutter(int rate)
    : rate_(rate), frameSamples_(static_cast<std::size_t>(rate / 100)) {}

void FrameCutter::append(const float* samples, std::size_t count, double at,
                         const std::function<void(float*, double)>& frame) {
    // While samples are pending, `at` is ignored and the piece is taken to follow on directly.
    if (pending_.empty()) pendingAt_ = at;
    pending_.insert(pending_.end(), samples, samples + count);
    std::size_t done = 0;
    // At 16000 Hz a frame is 160 samples: 400 pending give frames at +0 and +0.01 s and leave 80,
    // now starting at +0.02 s. The frame pointer is good only during the callback, since the erase
    // below moves the samples.
    for (; done + frameSamples_ <= pending_.size(); done += frameSamples_) {
        frame(pending_.data() + done, pendingAt_ + static_cast<double>(done) / rate_);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    pendingAt_ += static_cast<double>(done) / rate_;
}

std::vector<float> FrameCutter::takeRest(double& at) {
    at = pendingAt_;
    return std::exchange(pending_, {});
}

double meanSquare(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double{samples[i]} * samples[i];
    return count > 0 ? sum / static_cast<double>(count) : 0;
}

}  // namespace kv

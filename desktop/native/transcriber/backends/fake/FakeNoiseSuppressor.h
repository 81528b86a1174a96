#pragma once

#include <cstddef>

#include "ports/NoiseSuppressor.h"

namespace kv::fake {

// A suppressor that scales every frame by a fixed gain, so that what it touched shows in the level.
class ScalingNoiseSuppressor : public NoiseSuppressorEngine {
  public:
    ScalingNoiseSuppressor(int rate, float gain) : rate_(rate), gain_(gain) {}

    int sampleRate() const override { return rate_; }
    void process(float* frame) override {
        for (std::size_t i = 0; i < static_cast<std::size_t>(rate_ / 100); ++i) frame[i] *= gain_;
        ++frames;
    }

    std::size_t frames = 0;

  private:
    const int rate_;
    const float gain_;
};

}  // namespace kv::fake

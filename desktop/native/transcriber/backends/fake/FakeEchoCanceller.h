#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ports/EchoCancellerEngine.h"

namespace kv::fake {

// An engine that cancels nothing and writes down what it was given: the first sample of every far
// frame, and for every microphone frame its first sample, how many far frames came before it and
// the lead it was told. Microphone frames come back unchanged.
class RecordingEchoCanceller : public EchoCancellerEngine {
  public:
    struct NearCall {
        float first;
        std::size_t farFramesBefore;
        int farLeadMs;
    };
    struct Log {
        std::mutex lock;
        std::vector<float> far;
        std::vector<NearCall> near;
    };

    RecordingEchoCanceller(int rate, std::shared_ptr<Log> log)
        : rate_(rate), log_(std::move(log)) {}

    int sampleRate() const override { return rate_; }
    void analyzeFar(const float* frame) override {
        std::lock_guard guard(log_->lock);
        log_->far.push_back(frame[0]);
    }
    void processNear(float* frame, int farLeadMs) override {
        std::lock_guard guard(log_->lock);
        log_->near.push_back({frame[0], log_->far.size(), farLeadMs});
    }

  private:
    const int rate_;
    const std::shared_ptr<Log> log_;
};

}  // namespace kv::fake

#pragma once

#include <memory>

#include "ports/EchoCancellerEngine.h"

namespace webrtc {
class AudioProcessing;
}

namespace kv {

// The echo canceller of webrtc-audio-processing (the engine of PulseAudio's echo-cancel module),
// in its delay-agnostic mode with the extended filter, so that it finds the loudspeaker path's
// delay itself. Only echo cancellation runs: no gain control, noise suppression or filtering.
class WebRtcEchoCanceller : public EchoCancellerEngine {
  public:
    // How hard the engine's non-linear stage suppresses what may still be echo.
    enum class Suppression { low, moderate, high };

    // nullptr when the library refuses the rate or configuration. make suppresses at the high
    // level; withSuppression is for tools that compare the levels.
    static std::unique_ptr<EchoCancellerEngine> make(int sampleRate);
    static std::unique_ptr<EchoCancellerEngine> withSuppression(int sampleRate,
                                                                Suppression suppression);
    ~WebRtcEchoCanceller() override;

    int sampleRate() const override { return rate_; }
    void analyzeFar(const float* frame) override;
    void processNear(float* frame, int farLeadMs) override;

  private:
    WebRtcEchoCanceller(int rate, std::unique_ptr<webrtc::AudioProcessing> processing);

    const int rate_;
    std::unique_ptr<webrtc::AudioProcessing> processing_;
};

}  // namespace kv

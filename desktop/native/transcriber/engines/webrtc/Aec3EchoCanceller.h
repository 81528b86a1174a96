#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "ApmModule.h"
#include "ports/EchoCancellerEngine.h"

namespace webrtc {
struct EchoCanceller3Config;
}  // namespace webrtc

namespace kv {

// WebRTC's AEC3 echo canceller, through the audio processing module of Debian's libtgowt (a 2023
// snapshot), with every other stage of that module off. AEC3 finds the loudspeaker path's delay
// itself from the two signals. At 16 kHz it exports its linear filter's output, for the core's
// double-talk judgement.
class Aec3EchoCanceller : public EchoCancellerEngine {
  public:
    // nullptr when the library refuses the rate.
    static std::unique_ptr<EchoCancellerEngine> make(int sampleRate);
    // The product's changes to AEC3's defaults, which tools comparing settings start from.
    static void productSettings(webrtc::EchoCanceller3Config& config);
    // For tools that compare settings: AEC3's own defaults changed by `tune`; nullptr when a
    // setting is out of the library's range.
    static std::unique_ptr<EchoCancellerEngine> withConfig(
        int sampleRate, const std::function<void(webrtc::EchoCanceller3Config&)>& tune);
    ~Aec3EchoCanceller() override;

    int sampleRate() const override { return module_.sampleRate(); }
    void analyzeFar(const float* frame) override;
    void processNear(float* frame, int farLeadMs) override;
    bool linearOutput(float* into) const override;

  private:
    explicit Aec3EchoCanceller(ApmModule module);

    ApmModule module_;
};

}  // namespace kv

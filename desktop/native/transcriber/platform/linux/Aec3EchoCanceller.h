#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "ApmModule.h"
#include "platform/EchoCancellerEngine.h"

namespace webrtc {
struct EchoCanceller3Config;
}  // namespace webrtc

namespace kv {

// WebRTC's AEC3 echo canceller, through the audio processing module of Debian's libtgowt (a 2023
// snapshot), with every other stage of that module off. AEC3 finds the loudspeaker path's delay
// itself from the two signals, so the far end's lead measured by the caller is not used.
class Aec3EchoCanceller : public EchoCancellerEngine {
  public:
    // How the user may be kept while both talk. AEC3's suppressor takes much of the user with
    // the echo then; its linear filter does not, and leaves of the echo alone a share of the
    // microphone that varies little once it has converged. A frame whose linear output is well
    // above that share of the microphone is taken to hold the user and handed on as the filter
    // left it. Off in the product: offline it keeps most of the user's words over the others
    // with none of theirs leaking, but where the loudspeaker's delay wanders (the end-to-end
    // rig's two players) a filter that has lost the echo looks like the user, and the echo
    // passes.
    struct DoubleTalk {
        // How far above the echo's usual share (its low percentile over the last seconds of far
        // speech) a frame's share must be; infinity turns the judgement off.
        double marginDb = std::numeric_limits<double>::infinity();
        // Such a frame is handed on as the linear filter left it, not as the suppressor did.
        bool linearOutput = true;
    };
    // The margin that kept the most of the user's words offline (tuning set).
    static constexpr double measuredMarginDb = 18;

    // nullptr when the library refuses the rate.
    static std::unique_ptr<EchoCancellerEngine> make(int sampleRate);
    // The product's changes to AEC3's defaults, which tools comparing settings start from.
    static void productSettings(webrtc::EchoCanceller3Config& config);
    // For tools that compare settings: AEC3's own defaults changed by `tune`; nullptr when a
    // setting is out of the library's range.
    static std::unique_ptr<EchoCancellerEngine> withConfig(
        int sampleRate, const std::function<void(webrtc::EchoCanceller3Config&)>& tune);
    static std::unique_ptr<EchoCancellerEngine> withConfig(
        int sampleRate, const std::function<void(webrtc::EchoCanceller3Config&)>& tune,
        DoubleTalk doubleTalk);
    ~Aec3EchoCanceller() override;

    int sampleRate() const override { return module_.sampleRate(); }
    void analyzeFar(const float* frame) override;
    void processNear(float* frame, int farLeadMs) override;
    bool nearSpeech() const override { return nearSpeech_; }

  private:
    // The share of the microphone the linear filter leaves, in dB, over recent frames in which
    // the far end played.
    class LinearShare {
      public:
        static constexpr std::size_t windowFrames = 500;  // 5 s
        // Until this many frames are in, nothing is judged: the filter may not have converged.
        static constexpr std::size_t minFrames = 100;

        void addFar(double meanSquare);
        // Whether this frame's share stands out of the usual one by more than marginDb.
        bool standsOut(double micMeanSquare, double linearMeanSquare, double marginDb);

      private:
        std::array<double, 40> farLevels_{};  // 400 ms: the longest echo delay and more
        std::size_t farAt_ = 0;
        std::vector<float> shares_;
        std::size_t shareAt_ = 0;
        std::vector<float> sorted_;
    };

    Aec3EchoCanceller(ApmModule module, DoubleTalk doubleTalk);

    ApmModule module_;
    const DoubleTalk doubleTalk_;
    LinearShare share_;
    bool nearSpeech_ = false;
};

}  // namespace kv

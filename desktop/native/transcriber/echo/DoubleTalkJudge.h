#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "ports/EchoCancellerEngine.h"

namespace kv {

// How the user may be kept while both talk. An engine's suppressor takes much of the user with
// the echo then; a linear filter does not, and leaves of the echo alone a share of the
// microphone that varies little once it has converged. A frame whose linear output is well
// above that share of the microphone is taken to hold the user and handed on as the filter
// left it. The margin is kept low enough for a filter that has heard the others for only a few
// seconds: asked for more than such a filter removes, the user's onsets are kept or lost
// depending on how the two streams happen to line up. The measured values and how they were
// chosen: bench/run-echo-grid and the echo notes under docs/.
struct DoubleTalkSettings {
    static constexpr double measuredMarginDb = 15;
    static constexpr double measuredFarCorrelation = 0.3;

    // How far above the echo's usual share (its low percentile over the last seconds of far
    // speech) a frame's share must be; infinity turns the judgement off.
    double marginDb = measuredMarginDb;
    // Such a frame is handed on as the linear filter left it, not as the suppressor did.
    bool linearOutput = true;
    // A filter that lost the echo (its delay moved) leaves the echo itself, far above its
    // usual share too; but that correlates with the far end at the echo's delay, and the
    // user does not. A frame counts as the user only while the linear output's correlation
    // with the far end around that delay (FarCorrelation), over the last 150 ms, stays under
    // this; with no delay known it never does. Above 1 the correlation is not looked at.
    double maxFarCorrelation = measuredFarCorrelation;
};

// Tells the user speaking over the loudspeakers' echo from the echo's rest, for an engine that
// exports what its linear filter alone left of each microphone frame (16 kHz, 10 ms frames). Such
// a frame is then handed on as the filter left it, not as the engine's suppressor did, and nothing
// after the engine takes it for the echo's rest.
class DoubleTalkJudge {
  public:
    static constexpr int rate = 16000;
    static constexpr std::size_t frameSamples = rate / 100;

    using Settings = DoubleTalkSettings;
    static constexpr double measuredMarginDb = Settings::measuredMarginDb;
    static constexpr double measuredFarCorrelation = Settings::measuredFarCorrelation;

    explicit DoubleTalkJudge(Settings settings = {}) : settings_(settings) {}

    // One frame of what the loudspeakers played, as the engine is given it.
    void addFar(const float* frame);
    // Runs the engine on one microphone frame in place, and judges it: true when it holds the
    // user over the echo (and, with linearOutput, now holds the linear filter's output).
    // `echoDelay`: how long after the far end the microphone hears its echo, as last measured, or
    // nothing while it hears none.
    bool processNear(EchoCancellerEngine& engine, float* frame, int farLeadMs,
                     std::optional<double> echoDelay);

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

    // The short-term normalised correlation of the linear output with the far end, at lags from
    // a little before the echo's delay to the room's first reflections after it, on
    // pre-emphasised copies at 16 kHz: what a filter that lost the echo leaves is the far end's
    // speech, delayed; what one still converging leaves is mostly the reflections it has not
    // learnt yet, a few to tens of ms later.
    class FarCorrelation {
      public:
        static constexpr std::size_t windowFrames = 15;  // 150 ms
        static constexpr std::ptrdiff_t earliest = -64;  // samples: 4 ms before the delay
        static constexpr std::ptrdiff_t latest = 800;    // 50 ms after it
        // Every other lag and every other sample: speech's correlation peaks are wider than that.
        static constexpr std::ptrdiff_t step = 2;
        static constexpr std::size_t historySamples = 24000;  // 1.5 s of far end

        void addFar(const float* frame);
        // The correlation up to and including this linear output frame, whose echo is
        // `delaySamples` behind the far end and whose newest analysed far frame was heard
        // `leadSamples` before it; nothing until the window holds frames at one delay.
        std::optional<double> add(const float* linear, std::ptrdiff_t delaySamples,
                                  std::ptrdiff_t leadSamples);
        // Forgets the window, as when no delay is known.
        void reset();

      private:
        static constexpr std::size_t lagCount = (latest - earliest) / step + 1;
        struct FrameSums {
            std::array<double, lagCount> cross{}, far{};
            double linear = 0;
            bool valid = false;
        };
        std::vector<float> far_ = std::vector<float>(historySamples);
        std::size_t farCount_ = 0;  // far samples ever added; the newest is at farCount_ - 1
        float lastFar_ = 0, lastLinear_ = 0;
        std::array<FrameSums, windowFrames> frames_{};
        std::size_t frameAt_ = 0;
        std::optional<std::ptrdiff_t> centre_;  // the delay the window's lags are centred on
    };

    const Settings settings_;
    LinearShare share_;
    FarCorrelation correlation_;
};

}  // namespace kv

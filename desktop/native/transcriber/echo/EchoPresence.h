#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace kv {

// Whether the microphone hears the far end at all: the normalised cross-correlation of the two
// streams at lags up to maxLag, on 4 kHz decimated, pre-emphasised copies, summed over the last
// windowBlocks of 100 ms in which the far end played. A headset's microphone hears the user
// alone, so the far end's speech and the user's stay uncorrelated even while both speak; a
// loudspeaker's echo is the far end's speech itself, delayed. An echo is found when the largest
// correlation over all lags passes onThreshold, and lost once the correlation at its lag stayed
// under offThreshold for holdSeconds of far speech: the user speaking over the echo lowers that
// correlation but keeps it well above chance, which is much lower at one lag than at the best of
// all. Both ways the decision follows within a few seconds of far speech. A microphone far
// quieter than the echo it carried would be (the echo's gain at its lag times the far end's
// level) no longer hears the loudspeaker either: a headset plugged back while the user listens
// is noticed within holdSeconds of far speech, without waiting for the window to forget the echo.
class EchoPresence {
  public:
    static constexpr int inputRate = 16000;
    static constexpr int decimation = 4;
    static constexpr int rate = inputRate / decimation;
    static constexpr std::size_t frameSamples = rate / 100;
    static constexpr std::size_t maxLag = rate * 42 / 100;  // 420 ms: the longest echo delay
    static constexpr double strongThreshold = 0.5;
    // Over the first blocks of far speech, before a spurious correlation has had time to fade.
    static constexpr double firstThreshold = 0.7;
    static constexpr double onThreshold = 0.2;
    static constexpr double offThreshold = 0.04;
    // How far the echo's lag may wander between judgements (a slowly drifting clock).
    static constexpr std::size_t lagSlack = rate / 1000;
    // How long after the echo's delay a room's reflections still carry the far end.
    static constexpr std::size_t tailLags = rate * 50 / 1000;
    static constexpr double holdSeconds = 0.5;
    // A block counts as not hearing the echo when the microphone carries less than this share of
    // the echo's expected energy, and that echo would be audible (a mean square over this).
    static constexpr double unheardShare = 0.1;
    static constexpr double audibleEcho = 1e-7;
    // Sums are kept per 100 ms block; the correlation covers this many blocks of far speech.
    static constexpr std::size_t windowBlocks = 20;
    // Below this mean square (-60 dBFS) the far end is silent and tells nothing.
    static constexpr double farAudible = 1e-6;

    EchoPresence();

    // One 10 ms far frame at 16 kHz, heard at `heardAt`, in playing order.
    void addFar(const float* frame, double heardAt);
    // One 10 ms microphone frame at 16 kHz heard at `heardAt`, after every far frame heard before
    // it was added. Returns whether an echo is present.
    bool addNear(const float* frame, double heardAt);

    bool present() const { return present_; }
    // The last correlation judged, 0 to 1: the largest over all lags, and the one at the echo's
    // lag (0 while there is no echo).
    double correlation() const { return correlation_; }
    double echoCorrelation() const { return echoCorrelation_; }
    // The largest over all lags of the lesser of the two halves of the window's correlations.
    double steadyCorrelation() const { return steadyCorrelation_; }
    // The last microphone frame's energy over the most the echo alone would bring of it (the far
    // end's loudest frame from the echo's delay to tailLags after it, at the echo's gain), while
    // an echo is present and would be audible there; on the decimated, filtered copies.
    std::optional<double> nearOverEcho() const { return nearOverEcho_; }
    // The echo's delay behind the far end, as last found.
    double echoDelaySeconds() const { return static_cast<double>(echoLag_) / rate; }

  private:
    // A low-pass filter that keeps every decimation-th sample, then a high-pass one under
    // speech and a pre-emphasis, so that the correlation of speech peaks sharply at its lag.
    class Decimator {
      public:
        // Appends frameSamples samples to `out` for inputRate / 100 samples in.
        void run(const float* in, float* out);
        void reset();

      private:
        std::array<float, 31> history_{};          // the filter's taps less one
        float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;  // the high-pass filter's
        float lastOut_ = 0;
    };

    void judgeBlock();
    // Whether the newest block's microphone is far quieter than the echo at echoLag_ would make
    // it; nothing when that echo would be too faint to tell.
    std::optional<bool> echoUnheard() const;
    void forgetWindow();

    Decimator farDecimator_;
    Decimator nearDecimator_;
    // The far end's decimated samples, newest first from head_, so that one lag range is one run
    // of memory for every microphone sample.
    std::vector<float> farHistory_;
    std::size_t head_;
    std::optional<double> farEndsAt_;
    // The far end's mean square over the last maxLag of frames, newest at farLevelAt_.
    std::array<double, maxLag / frameSamples> farLevels_{};
    std::size_t farLevelAt_ = 0;

    // Per lag, for each block of the window (the current one at block_): the sums of near times
    // far samples, of far and of near energy; and their sums over the window.
    struct Sums {
        explicit Sums(std::size_t lags) : cross(lags), far(lags), near(lags) {}
        std::vector<float> cross, far, near;
    };
    std::vector<Sums> blocks_;
    std::size_t block_ = 0;
    std::size_t blockFrames_ = 0;
    std::size_t windowFilled_ = 0;  // blocks of far speech in the window
    // The window's sums, in its newer and its older half.
    struct Totals {
        explicit Totals(std::size_t lags) : cross(lags), far(lags), near(lags) {}
        void add(const Sums& sums, double sign);
        double correlation(std::size_t lag, double floor) const;
        std::vector<double> cross, far, near;
    };
    Totals newer_{maxLag}, older_{maxLag};
    double quietFor_ = 0;    // seconds of far speech under offThreshold
    double unheardFor_ = 0;  // seconds of far speech the microphone was too quiet to hold the echo
    double correlation_ = 0;
    double echoCorrelation_ = 0;
    double steadyCorrelation_ = 0;
    std::size_t echoLag_ = 0;
    std::optional<double> nearOverEcho_;
    bool present_ = false;
};

}  // namespace kv

#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "voices/CepstralFrames.h"

namespace kv {

// What the labeller decides by. The defaults are the product's.
struct VoiceSettings {
    // A frame is speech this far above the noise floor, and above the absolute level.
    double speechAboveFloorDb = 7;
    double minSpeechLevelDb = -60;
    // How fast the floor follows a rising level (a falling one it follows at once).
    double floorRiseDbPerSecond = 0.5;
    // A stretch of speech ends at a pause this long, or at this much speech.
    int pauseFrames = 8;
    int maxStretchFrames = 80;
    // Shorter stretches say too little of their voice: they follow the voice before them.
    int minStretchFrames = 25;
    // An open stretch gets a provisional voice once it holds this much speech.
    int provisionalFrames = 40;
    // A stretch further than this from every voice (mean divergence per coefficient) starts a
    // candidate voice.
    double newVoiceDistance = 0.5;
    // ... times (1 + youngVoiceFrames / the voice's frames of speech).
    double youngVoiceFrames = 300;
    // Weight of the pitch beside the spectral shape, and the least spread of a voice's log pitch.
    double pitchWeight = 0.3;
    double minPitchSpread = 0.05;
    // Frames of weight the channel's overall covariance has in a voice's, and in a stretch's.
    double voicePriorFrames = 200;
    double stretchPriorFrames = 40;
    // Frames of weight a generic speech covariance has in the channel's.
    double genericPriorFrames = 300;
    // A stretch right after the previous one (within continueSeconds) stays with its voice unless
    // another is this much closer.
    double continueSeconds = 0.3;
    double continueMargin = 0.1;
    // A candidate gets a number of its own only after this much speech; until then its stretches
    // carry the nearest numbered voice.
    double confirmSeconds = 2.0;
    // A candidate that by then lies this close to a numbered voice joins it instead.
    double sameVoiceDistance = 0.2;
    // Stretches still this recent when their candidate gets its number take it too.
    double relabelSeconds = 3.0;
    // How much history answers queries; older stretches are forgotten.
    double keepSeconds = 120;
};

// A stretch of speech and the voice that holds it, on the timeline of the audio appended (seconds
// from the first sample).
struct VoiceSpan {
    double start = 0;
    double end = 0;
    int voice = 0;  // 1, 2, ... in order of first appearance
};

// Labels the voices in one channel's speech as it is heard: cuts the speech into stretches at
// pauses, compares each stretch's cepstral statistics with those of the voices heard so far, and
// numbers a voice once it has said enough. Numbers are never reassigned. Not thread-safe: one
// thread appends and queries (LiveVoiceLabeller wraps it for several).
class VoiceLabeller {
  public:
    explicit VoiceLabeller(VoiceSettings settings = {});

    // 16 kHz mono samples, in order.
    void append(const float* samples, std::size_t count);
    // Seconds of audio appended.
    double heardSeconds() const {
        return static_cast<double>(samplesHeard_) / CepstralFrames::kSampleRate;
    }

    // The labelled speech overlapping [start, end), neighbours of the same voice joined, the open
    // stretch included once it has a provisional voice.
    std::vector<VoiceSpan> spans(double start, double end) const;
    // The voice of the latest labelled speech in [start, end), or nothing when none is labelled.
    std::optional<int> latestVoice(double start, double end) const;
    // How many voices got a number.
    int voiceCount() const { return numbered_; }

  private:
    struct Stats {
        double frames = 0;
        std::array<double, CepstralFrames::kCoefficients> sum{};
        // Sums of products, row-major: the full covariance, since how the coefficients move
        // together tells voices apart better than each one's spread.
        std::array<double, CepstralFrames::kCoefficients * CepstralFrames::kCoefficients>
            products{};
        double voiced = 0;
        double pitchSum = 0;
        double pitchSquares = 0;
        void add(const CepstralFrames::Frame& frame);
        void add(const Stats& other);
    };
    struct Cluster {
        Stats stats;
        int voice = 0;  // 0 while a candidate
        double lastHeard = 0;
    };
    struct Stretch {
        long firstFrame = 0;
        long endFrame = 0;  // one past the last speech frame
        int cluster = -1;
        int voice = 0;
    };

    void onFrame(const CepstralFrames::Frame& frame);
    void closeStretch();
    // The cluster and voice for the open stretch's statistics; cluster -1 for a new candidate.
    std::pair<int, int> classify(const Stats& stats) const;
    // Divergence of the stretch's Gaussian from the cluster's, per coefficient, plus the pitch's.
    double distance(const Stats& stretch, const Stats& cluster) const;
    int nearestNumbered(const Stats& stats) const;
    using Matrix =
        std::array<double, CepstralFrames::kCoefficients * CepstralFrames::kCoefficients>;
    // The covariance of the statistics, drawn towards the prior by priorFrames of weight.
    static Matrix covariance(const Stats& stats, const Matrix* prior, double priorFrames);
    static const Matrix& genericSpeech();
    void forgetOld();
    double seconds(long frame) const;

    VoiceSettings settings_;
    CepstralFrames analysis_;
    std::vector<CepstralFrames::Frame> frames_;
    long long samplesHeard_ = 0;
    long frameIndex_ = 0;
    std::optional<double> floorDb_;
    // The stretch being heard.
    Stats open_;
    long openFirst_ = -1;
    long openLast_ = -1;
    int openVoice_ = 0;  // provisional, 0 when none
    std::vector<Cluster> clusters_;
    std::deque<Stretch> stretches_;
    int numbered_ = 0;
    Stats all_;  // every stretch of speech: what a voice's covariance leans on while it is young
};

}  // namespace kv

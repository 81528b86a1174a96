#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ChannelTranscriber.h"
#include "platform/AudioBuffer.h"
#include "platform/EchoCanceller.h"

namespace kv {

// Where one stream's samples were heard on the process clock. Buffers that continue the count
// keep it, so that delivery jitter does not move the audio; a buffer heard well away from the
// continuation (a gap, a device switch) starts a new count.
class SampleTimeline {
  public:
    // Beyond this, a buffer's own arrival wins over the count.
    static constexpr double jumpSeconds = 0.2;

    // When the first of `frames` samples at `rate`, delivered at `arrival`, was heard.
    double place(double arrival, std::uint64_t frames, double rate);
    void reset() { next_.reset(); }

  private:
    std::optional<double> next_;
};

// Cuts a timed stream of samples into 10 ms frames, keeping the rest for the next call.
class FrameCutter {
  public:
    explicit FrameCutter(int rate);

    std::size_t frameSamples() const { return frameSamples_; }
    // Samples heard from `at` on; `frame(samples, heardAt)` runs for every whole frame.
    void append(const float* samples, std::size_t count, double at,
                const std::function<void(float* frame, double heardAt)>& frame);
    // Hands over what no whole frame took, and forgets it.
    std::vector<float> takeRest();

  private:
    const int rate_;
    const std::size_t frameSamples_;
    std::vector<float> pending_;
    double pendingAt_ = 0;
};

// One stream's resampler to mono float at a fixed rate, made anew when the stream's format
// changes. Nothing is lost on the way: what a resampler holds back comes out with a later call,
// at a change of format or at flush.
class Resampler {
  public:
    Resampler(ConverterFactory makeConverter, int rate);
    // Appends the buffer's samples, converted, to `into`; false when its format cannot be
    // converted (what an earlier format left may have been appended).
    bool convert(const PCMBufferRef& buffer, std::vector<float>& into);
    // Appends what is held back and starts afresh.
    void flush(std::vector<float>& into);

  private:
    ConverterFactory makeConverter_;
    AudioFormat target_;
    std::unique_ptr<AudioConverter> converter_;
    std::optional<AudioFormat> from_;
};

// Mutes what an engine leaves of an echo it removed almost entirely. A frame the engine took more
// than the threshold out of is taken for the loudspeakers' alone, since its faint rest would still
// be decoded as words; a frame where the user speaks alone passes.
class ResidualEchoGate {
  public:
    static constexpr double defaultThresholdDb = 15;

    // An infinite threshold never mutes (for measuring what the engine alone leaves).
    explicit ResidualEchoGate(double thresholdDb = defaultThresholdDb)
        : powerRatio_(std::pow(10.0, thresholdDb / 10)) {}

    // `meanSquareBefore`: the frame's mean square before the engine cleaned it.
    void apply(double meanSquareBefore, float* frame, std::size_t samples);

  private:
    double powerRatio_;  // the threshold as a ratio of mean squares
    float gain_ = 1;
};

// Removes the loudspeakers' echo from the microphone, with the system audio as the reference. The
// system-audio thread hands its buffers to pushFar, which only converts them and queues 10 ms
// frames under a short lock; the microphone thread, in processNear, feeds the engine every queued
// frame heard up to each microphone frame, then cleans that frame. The microphone never waits for
// the far end: while none has arrived for staleSeconds its buffers pass through untouched.
class EchoCanceller {
  public:
    static constexpr int rate = 16000;
    static constexpr double staleSeconds = 0.5;
    // Far frames older than this, relative to the microphone, cannot hold its echo.
    static constexpr double farHorizonSeconds = 1.0;
    static constexpr std::size_t maxQueuedFrames = 200;

    // nullptr when the factory gives no engine.
    static std::shared_ptr<EchoCanceller> make(const EchoCancellerFactory& makeEngine,
                                               const ConverterFactory& makeConverter,
                                               std::function<double()> clock = &secondsSinceEpoch);

    EchoCanceller(std::unique_ptr<EchoCancellerEngine> engine,
                  const ConverterFactory& makeConverter, std::function<double()> clock);

    // System-audio thread only.
    void pushFar(const PCMBufferRef& buffer);
    // Microphone thread only. The buffers that follow this one in the microphone's stream: the
    // same buffer while passing through; otherwise cleaned 16 kHz mono float audio, less up to
    // 10 ms and the resampler's delay held for the next call (given back unprocessed when the
    // far end goes quiet, so that the microphone's sample count never loses time).
    std::vector<PCMBufferRef> processNear(const PCMBufferRef& buffer);

    // Microphone thread only; for tools that compare settings.
    void setGate(ResidualEchoGate gate) { gate_ = gate; }

    // Whether the last microphone buffer was cleaned.
    bool active() const { return active_; }
    std::size_t queuedFarFrames();

  private:
    struct FarFrame {
        double heardAt;
        std::array<float, rate / 100> samples;  // one 10 ms frame
    };

    bool farAlive(double now);
    void stopCancelling(std::vector<PCMBufferRef>& out);
    void cleanFrame(float* frame, double heardAt);

    const std::unique_ptr<EchoCancellerEngine> engine_;
    const std::function<double()> clock_;
    const AudioFormat format_;

    // System-audio thread.
    Resampler farResampler_;
    SampleTimeline farTimeline_;
    FrameCutter farCutter_{rate};
    std::vector<float> farSamples_;

    std::mutex lock_;
    std::deque<FarFrame> farQueue_;
    std::optional<double> lastFarArrival_;

    // Microphone thread.
    Resampler nearResampler_;
    SampleTimeline nearTimeline_;
    FrameCutter nearCutter_{rate};
    std::vector<float> nearSamples_;
    std::vector<FarFrame> drained_;
    std::optional<double> newestFedAt_;
    ResidualEchoGate gate_;
    bool active_ = false;
};

}  // namespace kv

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

#include "audio/AudioBuffer.h"
#include "audio/FormatConverter.h"
#include "audio/ProcessClock.h"
#include "ports/EchoCancellerEngine.h"

namespace kv {

// Cuts a timed stream of samples into 10 ms frames, keeping the rest for the next call.
class FrameCutter {
  public:
    explicit FrameCutter(int rate);

    std::size_t frameSamples() const { return frameSamples_; }
    // Samples heard from `at` on; `frame(samples, heardAt)` runs for every whole frame.
    void append(const float* samples, std::size_t count, double at,
                const std::function<void(float* frame, double heardAt)>& frame);
    // Hands over what no whole frame took, and forgets it; `at` is where it was heard.
    std::vector<float> takeRest(double& at);
    // Where the next sample would be heard if the stream runs on without a jump.
    double nextAt() const { return pendingAt_ + static_cast<double>(pending_.size()) / rate_; }

  private:
    const int rate_;
    const std::size_t frameSamples_;
    std::vector<float> pending_;
    double pendingAt_ = 0;
};

// Mutes what an engine leaves of an echo it removed almost entirely, or of one the microphone holds
// alone. A frame the engine took more than the threshold out of is taken for the loudspeakers'
// alone, since its faint rest would still be decoded as words; so is a frame whose microphone
// carries less than echoAloneRatio times what the echo alone would bring: a filter still learning
// the room leaves much of such a frame, and a user speaking would at least double it. A frame where
// the user speaks alone passes.
class ResidualEchoGate {
  public:
    static constexpr double defaultThresholdDb = 15;
    static constexpr double echoAloneRatio = 2;
    // Whatever the engine found, a microphone this much under echoAloneRatio holds nothing of the
    // user: the engine's filter lost the echo, and took what it left for the user's voice.
    static constexpr double emptyShare = 1.0 / 8;

    // An infinite threshold never mutes (for measuring what the engine alone leaves).
    explicit ResidualEchoGate(double thresholdDb = defaultThresholdDb)
        : powerRatio_(std::pow(10.0, thresholdDb / 10)),
          aloneRatio_(std::isfinite(thresholdDb) ? echoAloneRatio : 0) {}

    // `meanSquareBefore`: the frame's mean square before the engine cleaned it; `nearSpeech`:
    // the engine found the user there, so the frame passes whatever it took unless the
    // microphone is under emptyShare of echoAloneRatio; `nearOverEcho`: the microphone's energy
    // over what the echo alone would bring (EchoPresence::nearOverEcho).
    void apply(double meanSquareBefore, float* frame, std::size_t samples, bool nearSpeech = false,
               std::optional<double> nearOverEcho = std::nullopt);

  private:
    double powerRatio_;  // the threshold as a ratio of mean squares
    double aloneRatio_;
    float gain_ = 1;
};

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

// Removes the loudspeakers' echo from the microphone, with the system audio as the reference. Both
// streams come in as captured, with the capture's converter, which brings them to 16 kHz mono for
// every consumer at once; each frame is placed by its buffer's stamp. The system-audio thread
// hands its buffers to pushFar, which only queues 10 ms frames under a short lock; the microphone
// thread, in processNear, feeds the engine every queued frame heard up to each microphone frame,
// then cleans that frame. The engine lines the two streams up by the order of its calls, so a
// microphone frame whose far end has not arrived yet waits for it, up to farWaitSeconds: the two
// captures hand on their buffers on threads of their own, and a frame cleaned before its far end
// shifts the echo path the engine's filter has learnt. Beyond that the microphone never waits
// for the far end: while none has arrived for staleSeconds, or while the system audio's capture
// is interrupted, its buffers pass through untouched. A far end known to play nothing holds no
// echo and is not waited for. Silence filled into a short gap (a device switch) is waited for
// like captured audio: each change between passing through and cancelling costs the microphone's
// timeline a few samples.
class EchoCanceller {
  public:
    static constexpr int rate = 16000;
    static constexpr double staleSeconds = 0.5;
    // How long a microphone frame may wait for the far end heard with it: on a starved machine
    // the system audio's thread and queue run hundreds of milliseconds behind the microphone's.
    static constexpr double farWaitSeconds = 0.5;
    // Far frames older than this, relative to the microphone, cannot hold its echo.
    static constexpr double farHorizonSeconds = 1.0;
    static constexpr std::size_t maxQueuedFrames = 200;
    // How long after the far end's last audible frame, past the echo's delay, its echo may still
    // ring: the engine's linear filter covers 160 ms after the delay, a small room's reverberation
    // is 60 dB down by 300 ms. Later than that the microphone holds no echo to remove.
    static constexpr double ringSeconds = 0.3;

    // nullptr when the factory gives no engine.
    // `clock` tells when a buffer arrives, to judge whether the far end still plays.
    static std::shared_ptr<EchoCanceller> make(const EchoCancellerFactory& makeEngine,
                                               std::function<double()> clock = &secondsSinceEpoch);

    EchoCanceller(std::unique_ptr<EchoCancellerEngine> engine, std::function<double()> clock);

    // The format both streams are brought to.
    const AudioFormat& format() const { return format_; }

    // System-audio thread only, with that capture's converter.
    void pushFar(const PCMBufferRef& buffer, FormatConverter& converter);
    // System-audio thread only, in order with its buffers: the capture was interrupted (true) or
    // resumed (false). Until it resumes nothing it hands on counts as the far end.
    void setFarInterrupted(bool interrupted);
    // Microphone thread only, with that capture's converter. The buffers that follow this one in
    // the microphone's stream: the same buffer while passing through; otherwise cleaned 16 kHz
    // mono float audio, less up to 10 ms held for the next call and the frames still waiting for
    // their far end (handed on when the far end goes quiet, so that the microphone's sample count
    // never loses time).
    std::vector<PCMBufferRef> processNear(const PCMBufferRef& buffer, FormatConverter& converter);

    // Microphone thread only; for tools that compare settings.
    void setGate(ResidualEchoGate gate) { gate_ = gate; }

    // Whether the last microphone buffer went through the canceller (cleaned, or passed on
    // unchanged while no echo is heard).
    bool active() const { return active_; }
    // Whether the microphone was last found to hear the far end; while it does not, or once the
    // far end's echo has rung out (ringSeconds), the canceller's frames carry the microphone
    // unchanged.
    bool echoPresent() const { return presence_.present(); }
    const EchoPresence& presence() const { return presence_; }
    std::size_t queuedFarFrames();

  private:
    struct FarFrame {
        double heardAt;
        std::array<float, rate / 100> samples;  // one 10 ms frame
    };

    struct NearFrame {
        double heardAt;
        double arrivedAt;
        std::array<float, rate / 100> samples;
    };

    // Captured far audio arrived within staleSeconds and the far end is not known to be absent.
    bool farAlive(double now);
    // Cleans the waiting frames whose far end has arrived or that waited long enough (all of them
    // with `all`), into one buffer.
    void release(double now, bool all, std::vector<PCMBufferRef>& out);
    void stopCancelling(std::vector<PCMBufferRef>& out);
    void cleanFrame(float* frame, double heardAt);

    const std::unique_ptr<EchoCancellerEngine> engine_;
    const std::function<double()> clock_;
    const AudioFormat format_;

    // System-audio thread.
    FrameCutter farCutter_{rate};

    std::mutex lock_;
    std::deque<FarFrame> farQueue_;
    std::optional<double> lastFarArrival_;
    std::optional<double> newestFarAt_;  // where the newest far frame queued was heard
    bool farInterrupted_ = false;

    // Microphone thread.
    FrameCutter nearCutter_{rate};
    std::deque<NearFrame> waiting_;
    std::vector<FarFrame> drained_;
    std::optional<double> newestFedAt_;
    std::optional<double> farAudibleUntil_;  // where the far end's last audible frame ends
    ResidualEchoGate gate_;
    EchoPresence presence_;
    float cleanedShare_ = 0;  // of the engine's output in the last sample sent on
    bool active_ = false;
};

}  // namespace kv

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

#include "DoubleTalkJudge.h"
#include "EchoPresence.h"
#include "ResidualEchoGate.h"
#include "audio/AudioBuffer.h"
#include "audio/FormatConverter.h"
#include "audio/FrameCutter.h"
#include "audio/ProcessClock.h"
#include "ports/EchoCancellerEngine.h"

namespace kv {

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
    // `doubleTalk` judges the frames of an engine that exports its linear filter's output.
    static std::shared_ptr<EchoCanceller> make(const EchoCancellerFactory& makeEngine,
                                               std::function<double()> clock = &secondsSinceEpoch,
                                               DoubleTalkJudge::Settings doubleTalk = {});

    EchoCanceller(std::unique_ptr<EchoCancellerEngine> engine, std::function<double()> clock,
                  DoubleTalkJudge::Settings doubleTalk = {});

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
    DoubleTalkJudge doubleTalk_;
    float cleanedShare_ = 0;  // of the engine's output in the last sample sent on
    bool active_ = false;
};

}  // namespace kv

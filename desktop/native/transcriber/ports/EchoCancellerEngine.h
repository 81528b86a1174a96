#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv {

// An acoustic echo canceller on 10 ms frames of mono float audio at one rate. Every call comes
// from one thread at a time (the microphone's), so an engine needs no locking of its own.
class EchoCancellerEngine {
  public:
    virtual ~EchoCancellerEngine() = default;
    // Samples per second of every frame; a frame holds sampleRate / 100 samples.
    virtual int sampleRate() const = 0;
    // One frame of what the loudspeakers played, in playing order.
    virtual void analyzeFar(const float* frame) = 0;
    // Removes the echo of the far frames analysed so far from one microphone frame, in place.
    // `farLeadMs` is how long before this frame the newest analysed far frame was heard.
    virtual void processNear(float* frame, int farLeadMs) = 0;
    // What the engine's linear filter alone (before any suppression) left of the last microphone
    // frame, into `into` (a frame at the engine's rate), for an engine that has and exports one;
    // false otherwise. The caller's double-talk judgement may hand that on instead.
    virtual bool linearOutput(float* /*into*/) const { return false; }
};

// An engine at the given rate, or nullptr when none can be made.
using EchoCancellerFactory = std::function<std::unique_ptr<EchoCancellerEngine>(int sampleRate)>;

// An echo canceller a platform offers, by the name a user picks it with.
struct EchoCancellerOffer {
    std::string name;
    EchoCancellerFactory make;
};

}  // namespace kv

#pragma once

#include <functional>
#include <memory>
#include <optional>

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
    // Whether the engine found the user speaking over the echo in the last frame it processed
    // and kept the user there: nothing after it should take that frame for the echo's rest.
    virtual bool nearSpeech() const { return false; }
    // Before each processNear: how long after a far frame was heard the microphone hears its
    // echo, as the caller last measured it, or nothing while it hears none. An engine may use it
    // to tell what is left of the echo from the user.
    virtual void echoDelay(std::optional<double> /*seconds*/) {}
};

// An engine at the given rate, or nullptr when none can be made.
using EchoCancellerFactory = std::function<std::unique_ptr<EchoCancellerEngine>(int sampleRate)>;

}  // namespace kv

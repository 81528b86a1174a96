#pragma once

#include <functional>
#include <memory>

namespace kv {

// A noise suppressor on 10 ms frames of mono float audio at one rate, run in front of
// recognition. Every call comes from one thread at a time (the channel's capture thread).
class NoiseSuppressorEngine {
  public:
    virtual ~NoiseSuppressorEngine() = default;
    // Samples per second of every frame; a frame holds sampleRate / 100 samples.
    virtual int sampleRate() const = 0;
    // Takes the noise out of one frame, in place.
    virtual void process(float* frame) = 0;
};

// An engine at the given rate, or nullptr when none can be made.
using NoiseSuppressorFactory =
    std::function<std::unique_ptr<NoiseSuppressorEngine>(int sampleRate)>;

}  // namespace kv

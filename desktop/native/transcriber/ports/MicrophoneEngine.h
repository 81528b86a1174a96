#pragma once

#include <cstdint>
#include <functional>

#include "CaptureInterruption.h"
#include "audio/AudioBuffer.h"
#include "audio/AudioFormat.h"

namespace kv {

// The default audio input device behind an engine. Every operation is called from the run
// sequence's thread.
class MicrophoneEngine {
  public:
    // Called with each block of input, stamped with when its first sample was heard (on the
    // capture's own timeline: see CaptureTimeline), one call at a time, on a thread of the engine's
    // own (never the caller of start). It runs on the capture path: it may take the meter's lock
    // and append to an input stream, but must not block on anything slow. Buffers are of any
    // length, in the format given to installTap.
    using TapBlock = std::function<void(PCMBufferRef buffer)>;

    virtual ~MicrophoneEngine() = default;
    // The device's current format on bus 0.
    virtual AudioFormat inputFormat() = 0;
    // bufferSize is a request in frames; at most one tap exists.
    virtual void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock tap) = 0;
    // Optional: told when the device's service goes away and comes back. Set before start.
    virtual void setInterruptionHandler(InterruptionHandler) {}
    virtual void prepare() = 0;
    // Throws PlatformError when the device cannot be opened or access is refused; no buffer is
    // delivered then.
    virtual void start() = 0;
    // No tap call runs or starts after this returns.
    virtual void removeTap() = 0;
    virtual void stop() = 0;
};

}  // namespace kv

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/AudioBuffer.h"
#include "audio/FrameCutter.h"
#include "ports/NoiseSuppressor.h"

namespace kv {

// Whether the environment's KV_NOISE_SUPPRESSION (passed here, nullptr when unset) turns the
// suppressor on: only "1" does.
bool noiseSuppressionWanted(const char* setting);

// A channel's noise suppressor: runs an engine over the channel's audio once it is in the
// recogniser's format, in whole 10 ms frames. Not thread-safe: one capture thread per instance.
class NoiseSuppression {
  public:
    // nullptr when there is no factory, the format is not mono float, or no engine comes at its
    // rate.
    static std::unique_ptr<NoiseSuppression> make(const NoiseSuppressorFactory& makeEngine,
                                                  const std::optional<AudioFormat>& format);

    NoiseSuppression(std::unique_ptr<NoiseSuppressorEngine> engine, const AudioFormat& format);

    // The buffer's whole frames, after any held from earlier, suppressed, stamped where they were
    // heard; what is left of a frame is held for the next call (up to 10 ms, so the output's
    // sample count never loses time).
    // A buffer in another format comes back as it is, after what was held. Nothing when no whole
    // frame is ready.
    std::vector<PCMBufferRef> process(const PCMBufferRef& buffer);

  private:
    const std::unique_ptr<NoiseSuppressorEngine> engine_;
    const AudioFormat format_;
    FrameCutter cutter_;
};

}  // namespace kv

// One timeline per capture across stream reopens and reconnects. The heard time of a buffer's
// first sample is its delivery time less its duration; the first buffer anchors the timeline and
// sample k sits at anchor + k / rate. Audio lost while no stream ran is owed as silence.
#pragma once

#include <cstdint>
#include <optional>

namespace kv {

class CaptureClock {
  public:
    // Gaps this short are scheduling jitter, not lost audio.
    static constexpr double kMinGapSeconds = 0.005;

    // Frames of silence due before the first buffer of a new stream: `frames` at `rate`,
    // delivered at `deliveredAt` (seconds). None before the timeline is anchored, and none when
    // the buffer would start early (delivered audio cannot be taken back).
    std::uint64_t silenceBefore(double deliveredAt, std::uint64_t frames, std::uint32_t rate) const;
    // Counts frames as delivered; the first buffer counted anchors the timeline.
    void count(double deliveredAt, std::uint64_t frames, std::uint32_t rate);
    // Where the next sample sits on the timeline, once anchored.
    std::optional<double> next() const;

  private:
    std::optional<double> anchor_;
    double delivered_ = 0;  // seconds: rates may change from one stream to the next
};

}  // namespace kv

/*
 * Keeps a capture timeline from one anchor plus the seconds counted; silenceBefore only measures a
 * gap, so silence must be counted too.
 */
#include "CaptureClock.h"

#include <cmath>

namespace kv {

std::uint64_t CaptureClock::silenceBefore(double deliveredAt, std::uint64_t frames,
                                          std::uint32_t rate) const {
    if (!anchor_ || rate == 0) return 0;
    const double heardAt = deliveredAt - static_cast<double>(frames) / rate;
    // With next() at 12.0, 480 frames at 48000 Hz delivered at 12.51 were heard from 12.5, so
    // 24000 frames are owed.
    const double gap = heardAt - *next();
    if (gap <= kMinGapSeconds) return 0;
    return static_cast<std::uint64_t>(std::llround(gap * rate));
}

void CaptureClock::count(double deliveredAt, std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0 || frames == 0) return;
    const double seconds = static_cast<double>(frames) / rate;
    // Set once, so later delivery jitter never shifts the timeline.
    if (!anchor_) anchor_ = deliveredAt - seconds;
    delivered_ += seconds;
}

std::optional<double> CaptureClock::next() const {
    if (!anchor_) return std::nullopt;
    return *anchor_ + delivered_;
}

}  // namespace kv

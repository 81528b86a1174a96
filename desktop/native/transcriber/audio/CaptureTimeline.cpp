#include "CaptureTimeline.h"

#include <algorithm>
#include <cmath>

namespace kv {

std::uint64_t CaptureTimeline::silenceBefore(double heardAt, double rate) const {
    if (!anchor_ || !(rate > 0)) return 0;
    const double gap = heardAt - *next();
    if (gap <= kMinGapSeconds) return 0;
    return static_cast<std::uint64_t>(std::llround(gap * rate));
}

double CaptureTimeline::count(double heardAt, std::uint64_t frames, double rate) {
    if (!(rate > 0) || frames == 0) return anchor_ ? *next() : heardAt;
    // Audio older than the process (a source faster than real time) starts at the epoch: a
    // negative time reads as no audio to a host.
    if (!anchor_) anchor_ = std::max(0.0, heardAt);
    const double at = *anchor_ + counted_;
    counted_ += static_cast<double>(frames) / rate;
    return at;
}

std::uint64_t CaptureTimeline::staleFrames(double arrivedAt, std::uint64_t frames, double rate,
                                           bool settling) const {
    if (!anchor_ || !(rate > 0)) return 0;
    // Dropped a little at a time, a late anchor would shift every later sample against the other
    // capture's once per early piece: an echo path the canceller has to learn again each time.
    const double slack =
        settling && counted_ < kSettleSeconds ? kSettleSlackSeconds : kAheadSlackSeconds;
    const double ahead = *next() + static_cast<double>(frames) / rate - arrivedAt - slack;
    if (!(ahead > 0)) return 0;
    return std::min(frames, static_cast<std::uint64_t>(std::llround(ahead * rate)));
}

std::optional<double> CaptureTimeline::next() const {
    if (!anchor_) return std::nullopt;
    return *anchor_ + counted_;
}

}  // namespace kv

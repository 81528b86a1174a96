// Key-frame animations on the model clock: linear interpolation between key values, each segment
// paced by its own timing curve.
#include <algorithm>

#include "platform/model/animation_eval.h"

namespace kv::model {

// Maps `local`, the seconds since the start, to a value. Nullopt means the animation contributes
// nothing then, as when the lists are empty or differ in length.
std::optional<platform::AnimValue> EvaluateKeyframes(const platform::KeyframeAnimation& animation,
                                                     double local) {
    const auto& values = animation.values;
    const auto& times = animation.keyTimes;
    if (values.empty() || times.size() != values.size()) return std::nullopt;
    if (local < 0) {
        if (animation.fillMode != platform::FillMode::kBackwards &&
            animation.fillMode != platform::FillMode::kBoth) {
            return std::nullopt;
        }
        return values.front();
    }
    if (local >= animation.duration) {
        const bool holds = animation.fillMode == platform::FillMode::kForwards ||
                           animation.fillMode == platform::FillMode::kBoth ||
                           !animation.removedOnCompletion;
        if (!holds) return std::nullopt;
        return values.back();
    }
    const double progress = local / animation.duration;
    // Finds the segment holding `progress`: with key times 0, 0.5, 1 and progress 0.5, k becomes
    // 1. Stopping at the second-to-last key keeps k + 1 in range.
    std::size_t k = 0;
    while (k + 2 < times.size() && progress >= times[k + 1]) ++k;
    // A lone value has no k + 1 neighbour, so this has to return before the reads below.
    if (values.size() == 1) return values.front();
    const double span = times[k + 1] - times[k];
    // Two keys at the same time give a zero span; t = 1 then jumps to the later value instead of
    // dividing by zero.
    double t = span > 0 ? std::clamp((progress - times[k]) / span, 0.0, 1.0) : 1.0;
    const bool linear = k < animation.namedLinear.size() && animation.namedLinear[k];
    if (!linear && k < animation.timingFunctions.size()) {
        t = SolveTiming(animation.timingFunctions[k], t);
    }
    const auto& a = values[k];
    const auto& b = values[k + 1];
    // Values of different lengths can't be blended component by component, so the segment shows
    // its end value throughout.
    if (a.size() != b.size()) return b;
    platform::AnimValue out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + (b[i] - a[i]) * t;
    return out;
}

}  // namespace kv::model

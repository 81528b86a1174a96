// Evaluation of an animation at a point of its local time (seconds since it began).
#pragma once

#include <optional>

#include "platform/platform.h"
#include "platform/services.h"

namespace kv::model {

// The cubic timing curve at progress x (0..1).
double SolveTiming(const platform::TimingFunction& timing, double x);

// The animated value, or nullopt when the animation does not affect the layer at that time.
std::optional<platform::AnimValue> EvaluateAnimation(const platform::Animation& animation,
                                                     const platform::AnimValue& modelValue,
                                                     double local);

// A key-frame animation at a point of its local time (platform/services.h).
std::optional<platform::AnimValue> EvaluateKeyframes(const platform::KeyframeAnimation& animation,
                                                     double local);

}  // namespace kv::model

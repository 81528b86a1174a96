#pragma once
// Key-frame shape animation: argument validation, easing choice and the value lists handed to the
// compositor. Plain C++ so the whole table of argument rules runs without Node or a window system.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/backdrop.h"
#include "core/radius.h"
#include "core/result.h"

namespace kv {

inline constexpr uint32_t kMaxKeyFrames = 16;
inline constexpr double kDefaultAnimationMs = 300;
inline constexpr double kMaxAnimationMs = 60000;

// The three animated key paths, in submission order; each is also the animation's key.
inline constexpr std::array<std::string_view, 3> kAnimatedKeyPaths = {"bounds.size", "position",
                                                                      "cornerRadius"};

inline constexpr std::string_view kFrameRadiusCollapsedNote =
    "per-corner radii collapsed to the largest — CALayer.cornerRadius is uniform";

struct Frame {
    double at = 0, x = 0, y = 0, w = 0, h = 0;
    RadiusSpec radius;  // 0 points when the frame has none
    std::string easing;
    std::array<float, 4> controlPoints{0.34f, 1.3f, 0.5f, 1.0f};
    bool hasControlPoints = false;
    bool hasEasing = false;
};

struct StepFailure {
    std::string step;
    std::string reason;
};

// `ms` after the JavaScript number conversion (nullopt when absent).
double AnimationMs(std::optional<double> ms);

// Validates `frames` (the array flag and length come from the binding) and fills `out`.
std::optional<StepFailure> ValidateFrames(bool isArray, uint32_t length, const FrameReader& read,
                                          std::vector<Frame>& out);

struct TimingCurve {
    bool namedLinear = false;
    std::array<float, 4> controlPoints{};
    bool operator==(const TimingCurve&) const = default;
};

// The curve of the segment that ends at `frame`.
TimingCurve TimingCurveFor(const Frame& frame);

struct PlanSize {
    double w = 0, h = 0;
    bool operator==(const PlanSize&) const = default;
};
struct PlanPoint {
    double x = 0, y = 0;
    bool operator==(const PlanPoint&) const = default;
};

// Everything the compositor is given, in the mask layer's coordinates (origin bottom-left).
struct KeyFramePlan {
    std::vector<PlanSize> maskSizes, rimSizes;
    std::vector<PlanPoint> positions;
    std::vector<double> maskRadii, rimRadii, keyTimes;
    std::vector<TimingCurve> curves;
    bool radiusCollapsed = false;
    // The last frame's layer rectangle and clamped radius, remembered on the record.
    double lastX = 0, lastY = 0, lastW = 0, lastH = 0, lastRadius = 0;
};

// `hostHeight` flips the caller's top-left rectangles into layer coordinates.
KeyFramePlan PlanKeyFrames(const std::vector<Frame>& frames, double hostHeight);

struct SubmitOutcome {
    std::vector<std::string> submitted;
    std::vector<std::string> refused;
};
// Hands the three key-frame animations to the mask and the rims in one quiet transaction and sets
// the layers' own values to the last frame.
SubmitOutcome SubmitKeyFrames(Backdrop& record, const KeyFramePlan& plan, double ms);

}  // namespace kv

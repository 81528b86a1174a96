/*
 * Checks the key frames of a shape animation and turns them into parallel arrays for animating a
 * mask and its rim. ValidateFrames pulls the frames one by one through a reader and stops at the
 * first failure. PlanKeyFrames takes the accepted frames and checks nothing again, so it relies on
 * that step having succeeded. It flips y into layer coordinates, resolves radii to points and
 * picks a curve for the step into each frame. No state is kept between calls.
 */
#include "core/AnimateShape.h"

#include <algorithm>
#include <cmath>

namespace kv {
namespace {

std::string FrameMessage(uint32_t index, std::string_view rest) {
    return "frame " + std::to_string(index) + " " + std::string(rest);
}

StepFailure Frames(std::string reason) {
    return {"frames", std::move(reason)};
}

// Doesn't report bad input: an easing it can't read leaves the frame without one, and
// TimingCurveFor then falls back to its default curve.
void ReadEasing(const EasingArg& easing, Frame& frame) {
    if (easing.kind == EasingArg::Kind::Name) {
        frame.easing = easing.name;
        frame.hasEasing = true;
        return;
    }
    if (easing.kind != EasingArg::Kind::List || easing.listLength < 4) return;
    // All of the elements are checked before one is stored, so a bad list can't leave the control
    // points half filled.
    for (const auto& element : easing.listHead) {
        if (!element || !std::isfinite(*element)) return;
    }
    for (std::size_t i = 0; i < 4; ++i)
        frame.controlPoints[i] = static_cast<float>(*easing.listHead[i]);
    frame.hasControlPoints = true;
    frame.hasEasing = true;
}

}  // namespace

// A missing duration gives the default, but NaN, an infinity or a negative one gives 0. Finite
// values are capped at the maximum.
double AnimationMs(std::optional<double> ms) {
    if (!ms) return kDefaultAnimationMs;
    if (!std::isfinite(*ms) || *ms < 0) return 0;
    return std::min(*ms, kMaxAnimationMs);
}

std::optional<StepFailure> ValidateFrames(bool isArray, uint32_t length, const FrameReader& read,
                                          std::vector<Frame>& out) {
    if (!isArray) {
        return Frames(
            "`frames` must be an array (the {from,to} form is not supported on macOS — send a "
            "frame at 0)");
    }
    if (length < 2) return Frames("need at least 2 key frames");
    if (length > kMaxKeyFrames) {
        return Frames("too many key frames (" + std::to_string(length) + " > " +
                      std::to_string(kMaxKeyFrames) + ")");
    }
    // Cleared after the length checks and filled as frames pass, so after a later failure `out`
    // holds the frames before the bad one. Use it only when nullopt is returned.
    out.clear();
    out.reserve(length);
    // Below the allowed range, so that a first frame at 0 passes the strictly increasing test.
    double previousAt = -1;
    for (uint32_t i = 0; i < length; ++i) {
        const FrameArgs args = read(i);
        if (!args.isObject) return Frames(FrameMessage(i, "is not an object"));
        Frame frame;
        // A missing `at` counts as 0, which suits the first frame; on a later one it fails as not
        // increasing.
        frame.at = args.at.value_or(0);
        if (!std::isfinite(frame.at) || frame.at < 0 || frame.at > 1) {
            return Frames(FrameMessage(i, "`at` is not in [0,1]"));
        }
        if (!(frame.at > previousAt)) {
            return Frames(FrameMessage(i, "`at` is not strictly increasing"));
        }
        if (i == 0 && frame.at != 0) {
            return Frames(
                "first frame `at` must be exactly 0 — CA has no equivalent of the Windows "
                "resume-by-omitting-frame-0; reconstruct it with surfaceGeometry.mercuryAt");
        }
        if (i == length - 1 && frame.at != 1) return Frames("last frame `at` must be exactly 1");
        frame.x = args.x.value_or(0);
        frame.y = args.y.value_or(0);
        frame.w = args.w.value_or(0);
        frame.h = args.h.value_or(0);
        if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.w) ||
            !std::isfinite(frame.h)) {
            return Frames(FrameMessage(i, "has a non-finite number"));
        }
        // A missing width or height was read as 0 and is refused here, while a missing x or y is a
        // valid 0.
        if (!(frame.w > 0) || !(frame.h > 0)) {
            return Frames(FrameMessage(i, "has a zero/negative size"));
        }
        if (args.radius) {
            if (!args.radius->ok) return StepFailure{"radius", FrameMessage(i, args.radius->error)};
            frame.radiusValue = args.radius->value;
            frame.radiusIsPercent = args.radius->isPercent;
            frame.radiusCollapsed = args.radius->collapsed;
        }
        ReadEasing(args.easing, frame);
        previousAt = frame.at;
        out.push_back(std::move(frame));
    }
    return std::nullopt;
}

// Explicit control points win over a name. A missing or unknown name gets the last curve, whose
// second ordinate of 1.3 makes it run past the target and settle back.
TimingCurve TimingCurveFor(const Frame& frame) {
    if (frame.hasControlPoints) return {false, frame.controlPoints};
    if (frame.easing == "linear") return {true, {}};
    if (frame.easing == "ease-in") return {false, {0.42f, 0.0f, 1.0f, 1.0f}};
    if (frame.easing == "ease-out") return {false, {0.0f, 0.0f, 0.58f, 1.0f}};
    if (frame.easing == "ease-in-out") return {false, {0.42f, 0.0f, 0.58f, 1.0f}};
    return {false, {0.34f, 1.3f, 0.5f, 1.0f}};
}

// The result lies between 0 and half the shorter side. For 200 by 80, 25 percent gives 20, while a
// fixed 60 is cut to 40. The negated test also turns NaN into 0.
double FrameRadiusPoints(double value, bool isPercent, double w, double h) {
    const double shorter = std::min(w, h);
    const double radius = isPercent ? shorter * value / 100.0 : value;
    if (!(radius > 0)) return 0;
    return std::min(radius, shorter / 2.0);
}

KeyFramePlan PlanKeyFrames(const std::vector<Frame>& frames, double hostHeight) {
    KeyFramePlan plan;
    const std::size_t n = frames.size();
    plan.maskSizes.reserve(n);
    plan.rimSizes.reserve(n);
    plan.positions.reserve(n);
    plan.maskRadii.reserve(n);
    plan.rimRadii.reserve(n);
    plan.keyTimes.reserve(n);
    plan.curves.reserve(n > 0 ? n - 1 : 0);
    for (std::size_t k = 0; k < n; ++k) {
        const Frame& f = frames[k];
        // Frames measure y from the top, layers from the bottom: with a host height of 600, y 20
        // and height 100 give 480.
        const double layerY = hostHeight - f.y - f.h;
        const double radius = FrameRadiusPoints(f.radiusValue, f.radiusIsPercent, f.w, f.h);
        plan.maskSizes.push_back({f.w, f.h});
        plan.positions.push_back({f.x + f.w / 2.0, layerY + f.h / 2.0});
        plan.maskRadii.push_back(radius);
        // The rim lies 1 point inside the mask on each side, so its size shrinks by 2 and its
        // radius by 1, neither going below 0.
        plan.rimSizes.push_back({std::max(f.w - 2.0, 0.0), std::max(f.h - 2.0, 0.0)});
        plan.rimRadii.push_back(std::max(radius - 1.0, 0.0));
        plan.keyTimes.push_back(f.at);
        plan.radiusCollapsed = plan.radiusCollapsed || f.radiusCollapsed;
        // A frame's easing shapes the step leading to it, so n frames give n - 1 curves and the
        // first frame's easing goes unused.
        if (k > 0) plan.curves.push_back(TimingCurveFor(f));
        // The last values hold the corner, with y already flipped, and not the centre that
        // `positions` holds.
        if (k + 1 == n) {
            plan.lastX = f.x;
            plan.lastY = layerY;
            plan.lastW = f.w;
            plan.lastH = f.h;
            plan.lastRadius = radius;
        }
    }
    return plan;
}

}  // namespace kv

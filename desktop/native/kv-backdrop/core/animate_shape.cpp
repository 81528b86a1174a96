/*
 * Animates a backdrop's mask and its two rim layers through a list of key frames with Core
 * Animation. AnimateShape first has ValidateFrames read and check the caller's frames, then
 * PlanKeyFrames turns them into parallel arrays in layer coordinates, and SubmitKeyFrames adds one
 * animation per property and layer. The layers' own values are set to the last frame in the same
 * transaction, so the shape stays there once the animations are removed. The backdrop record is
 * updated to that final rectangle and radius as well.
 */
#include "core/animate_shape.h"
#include "core/exports.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/window_export.h"
#include "platform/services.h"

namespace kv {
namespace {

std::string FrameMessage(uint32_t index, std::string_view rest) {
    return "frame " + std::to_string(index) + " " + std::string(rest);
}

StepFailure Frames(std::string reason) {
    return {"frames", std::move(reason)};
}

// A name is stored unchecked; TimingCurveFor decides what it means. A list needs at least four
// elements, with finite numbers at its head, and anything after the fourth is ignored. Otherwise
// the frame is left without easing and gets the default curve.
void ReadEasing(const EasingArg& easing, Frame& frame) {
    if (easing.kind == EasingArg::Kind::Name) {
        frame.easing = easing.name;
        frame.hasEasing = true;
        return;
    }
    if (easing.kind != EasingArg::Kind::List || easing.listLength < 4) return;
    for (const auto& element : easing.listHead) {
        if (!element || !std::isfinite(*element)) return;
    }
    for (std::size_t i = 0; i < 4; ++i)
        frame.controlPoints[i] = static_cast<float>(*easing.listHead[i]);
    frame.hasControlPoints = true;
    frame.hasEasing = true;
}

}  // namespace

// The finite test comes before the cap, so infinity gives 0 and not the maximum. Negative values
// and NaN also give 0, while a missing value takes the default.
double AnimationMs(std::optional<double> ms) {
    if (!ms) return kDefaultAnimationMs;
    if (!std::isfinite(*ms) || *ms < 0) return 0;
    return std::min(*ms, kMaxAnimationMs);
}

// Reads each frame in parts and checks each part before asking for the next, so the first problem
// in that order is the one reported. Returns nothing on success. After a failure `out` may hold
// the frames accepted so far and must not be used.
std::optional<StepFailure> ValidateFrames(bool isArray, uint32_t length, const FrameReader& read,
                                          std::vector<Frame>& out) {
    if (!isArray) {
        return Frames(
            "`frames` must be an array (the {from,to} form is not supported on macOS — send a "
            "frame at 0)");
    }
    if (length < 2) return Frames("need at least 2 key frames");
    // The limit is tested before the reserve below, so an excessive length can't cause a large
    // allocation.
    if (length > kMaxKeyFrames) {
        return Frames("too many key frames (" + std::to_string(length) + " > " +
                      std::to_string(kMaxKeyFrames) + ")");
    }
    out.clear();
    out.reserve(length);
    // Starts below the valid range so that a first frame at 0 passes the strictly increasing test.
    double previousAt = -1;
    for (uint32_t i = 0; i < length; ++i) {
        FrameArgs args;
        read(i, FramePart::kAt, args);
        if (!args.isObject) return Frames(FrameMessage(i, "is not an object"));
        Frame frame;
        // A missing `at` counts as 0, which suits the first frame but makes any later one fail as
        // not increasing. Times of 0, 0.4, 0.4 are refused at frame 2.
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
        read(i, FramePart::kBox, args);
        // Missing box values become 0. That is a valid position, but a missing width or height is
        // then refused by the size check.
        frame.x = args.x.value_or(0);
        frame.y = args.y.value_or(0);
        frame.w = args.w.value_or(0);
        frame.h = args.h.value_or(0);
        if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.w) ||
            !std::isfinite(frame.h)) {
            return Frames(FrameMessage(i, "has a non-finite number"));
        }
        if (!(frame.w > 0) || !(frame.h > 0)) {
            return Frames(FrameMessage(i, "has a zero/negative size"));
        }
        read(i, FramePart::kRadius, args);
        if (args.radius) {
            std::string error;
            if (!ParseRadius(*args.radius, frame.radius, error)) {
                return StepFailure{"radius", FrameMessage(i, error)};
            }
        }
        read(i, FramePart::kEasing, args);
        ReadEasing(args.easing, frame);
        previousAt = frame.at;
        out.push_back(std::move(frame));
    }
    return std::nullopt;
}

// Control points win over a name. A frame with no easing or an unknown name gets the last curve,
// whose first control point lies above 1, so the motion runs about 3% past its target before
// settling.
TimingCurve TimingCurveFor(const Frame& frame) {
    if (frame.hasControlPoints) return {false, frame.controlPoints};
    if (frame.easing == "linear") return {true, {}};
    if (frame.easing == "ease-in") return {false, {0.42f, 0.0f, 1.0f, 1.0f}};
    if (frame.easing == "ease-out") return {false, {0.0f, 0.0f, 0.58f, 1.0f}};
    if (frame.easing == "ease-in-out") return {false, {0.42f, 0.0f, 0.58f, 1.0f}};
    return {false, {0.34f, 1.3f, 0.5f, 1.0f}};
}

// Converts frames measured from the top edge to layer coordinates measured from the bottom, and
// centres each position. With a host height of 400, a frame at x 10, y 20 sized 100 by 60 gets
// layerY 320 and position (60, 350). The arrays for sizes, positions, radii and times all have one
// entry per frame and share an index.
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
        const double layerY = hostHeight - f.y - f.h;
        const double radius = RadiusPoints(f.radius, f.w, f.h);
        plan.maskSizes.push_back({f.w, f.h});
        plan.positions.push_back({f.x + f.w / 2.0, layerY + f.h / 2.0});
        plan.maskRadii.push_back(radius);
        // The inner rim is inset by one point per side: 100 by 60 with radius 12 becomes 98 by 58
        // with radius 11. Clamping keeps very small frames from producing negative sizes.
        plan.rimSizes.push_back({std::max(f.w - 2.0, 0.0), std::max(f.h - 2.0, 0.0)});
        plan.rimRadii.push_back(std::max(radius - 1.0, 0.0));
        plan.keyTimes.push_back(f.at);
        plan.radiusCollapsed = plan.radiusCollapsed || f.radius.collapsed;
        // A curve belongs to the stretch that ends at its frame, so n frames give n - 1 curves and
        // the easing of frame 0 has no effect.
        if (k > 0) plan.curves.push_back(TimingCurveFor(f));
        if (k + 1 == n) {
            // These keep the corner of the rectangle, not its centre, because AnimateShape stores
            // them as the record's mask rectangle.
            plan.lastX = f.x;
            plan.lastY = layerY;
            plan.lastW = f.w;
            plan.lastH = f.h;
            plan.lastRadius = radius;
        }
    }
    return plan;
}

namespace {

using platform::AnimValue;
using platform::KeyframeAnimation;

constexpr std::size_t kPositionProperty = 1;  // index into kAnimatedKeyPaths

// The timing of every property's animation; the key path and values are set per property.
std::shared_ptr<KeyframeAnimation> NewKeyFrames(const KeyFramePlan& plan, double ms) {
    auto animation = std::make_shared<KeyframeAnimation>();
    animation->keyTimes = plan.keyTimes;
    animation->timingFunctions.reserve(plan.curves.size());
    animation->namedLinear.reserve(plan.curves.size());
    for (const TimingCurve& curve : plan.curves) {
        const auto& c = curve.controlPoints;
        // A linear segment still pushes a placeholder, so that timingFunctions and namedLinear
        // keep the same length and index.
        animation->timingFunctions.push_back(
            curve.namedLinear ? platform::TimingFunction{}
                              : platform::TimingFunction{c[0], c[1], c[2], c[3]});
        animation->namedLinear.push_back(curve.namedLinear);
    }
    animation->calculationMode = "linear";
    animation->duration = ms / 1000.0;
    // Nothing of the animation remains after it ends, and the layer falls back to its own values.
    // That is why SubmitKeyFrames also calls SetFinal; without it the shape would jump back to
    // where it began.
    animation->removedOnCompletion = true;
    animation->fillMode = platform::FillMode::kRemoved;
    return animation;
}

// The key values of one property: sizes, positions or radii, for the mask or the inner rim.
void SetKeyValues(std::vector<AnimValue>& values, const KeyFramePlan& plan, std::size_t property,
                  bool innerRim) {
    values.clear();
    values.reserve(plan.keyTimes.size());
    for (std::size_t k = 0; k < plan.keyTimes.size(); ++k) {
        if (property == 0) {
            const PlanSize& size = innerRim ? plan.rimSizes[k] : plan.maskSizes[k];
            values.push_back({size.w, size.h});
        } else if (property == 1) {
            values.push_back({plan.positions[k].x, plan.positions[k].y});
        } else {
            values.push_back({innerRim ? plan.rimRadii[k] : plan.maskRadii[k]});
        }
    }
}

// Sets one animated property to the last frame's value; a layer that refuses keeps its own.
void SetFinal(const platform::LayerRef& layer, std::size_t property, const KeyFramePlan& plan,
              bool innerRim) {
    if (!layer) return;
    // Needs at least one key time, or the subtraction would wrap around; ValidateFrames guarantees
    // two.
    const std::size_t last = plan.keyTimes.size() - 1;
    try {
        if (property == 0) {
            const PlanSize& size = innerRim ? plan.rimSizes[last] : plan.maskSizes[last];
            // Only the size changes; the current bounds origin is kept.
            layer->SetBounds({layer->Bounds().origin, {size.w, size.h}});
        } else if (property == 1) {
            layer->SetPosition({plan.positions[last].x, plan.positions[last].y});
        } else {
            layer->SetCornerRadius(innerRim ? plan.rimRadii[last] : plan.maskRadii[last]);
        }
    } catch (const platform::PlatformException&) {
    }
}

}  // namespace

// Treats each property separately, so one refusal doesn't stop the others. The mask decides the
// outcome: `submitted` and `refused` describe the mask alone, and errors from the rims are
// swallowed.
SubmitOutcome SubmitKeyFrames(Backdrop& record, const KeyFramePlan& plan, double ms) {
    SubmitOutcome outcome;
    outcome.submitted.reserve(kAnimatedKeyPaths.size());
    // One animation serves every property and layer: a layer keeps its own copy of what is added.
    const auto animation = NewKeyFrames(plan, ms);
    QuietTransaction tx;
    for (std::size_t p = 0; p < kAnimatedKeyPaths.size(); ++p) {
        const std::string keyPath(kAnimatedKeyPaths[p]);
        animation->keyPath = keyPath;
        // Has to be refilled for each property, since the previous round may have left the inset
        // rim values in the shared animation.
        SetKeyValues(animation->values, plan, p, false);
        bool onMask = false;
        try {
            record.mask->AddAnimation(animation, keyPath);
            outcome.submitted.push_back(keyPath);
            onMask = true;
        } catch (const platform::PlatformException& e) {
            outcome.refused.push_back(keyPath + "(" + e.reason.value_or(e.name) + ")");
        }
        // If the mask refuses a property, the rims don't animate it either, which keeps them from
        // moving apart from the mask. All three still get the final value below.
        if (onMask) {
            try {
                if (record.rimDark) record.rimDark->AddAnimation(animation, keyPath);
                if (record.rimLight) {
                    // Positions are shared with the mask; sizes and radii are inset by the rim.
                    if (p != kPositionProperty) SetKeyValues(animation->values, plan, p, true);
                    record.rimLight->AddAnimation(animation, keyPath);
                }
            } catch (const platform::PlatformException&) {
            }
        }
        // The dark rim takes the mask's own geometry, and only the light rim uses the inset one.
        SetFinal(record.mask, p, plan, false);
        SetFinal(record.rimDark, p, plan, false);
        SetFinal(record.rimLight, p, plan, true);
    }
    tx.Commit();
    return outcome;
}

Result AnimateShape(const HandleArg& handle, const ArgsReader<AnimateArgs>& readArgs) {
    // Both are filled by `check` and used later by `body`, so they must outlive the two lambdas'
    // calls.
    double ms = 0;
    std::vector<Frame> frames;
    // The frames are read while they are validated, before the window is found again.
    auto check = [&](AnimateArgs& args, std::string& step) -> std::optional<Result> {
        if (!args.isObject) return FailNew(step, "animateShape needs an options object");
        ms = AnimationMs(args.ms);
        step = "frames";
        if (auto failure =
                ValidateFrames(args.framesIsArray, args.frameCount, args.readFrame, frames)) {
            return FailNew(failure->step, failure->reason);
        }
        return std::nullopt;
    };
    auto body = [&](std::string& step, AnimateArgs&, const Found& found) {
        Backdrop& record = *found.record;

        step = "build";
        if (!record.mask) return FailNew(step, "no mask layer to animate");
        const double hostHeight = record.host ? record.host->Bounds().size.height : 0;
        const KeyFramePlan plan = PlanKeyFrames(frames, hostHeight);
        SubmitOutcome outcome = SubmitKeyFrames(record, plan, ms);
        // The record takes the final geometry as soon as the animation is submitted, not when it
        // finishes, so code reading it during the animation sees the end state.
        record.maskRect = {{plan.lastX, plan.lastY}, {plan.lastW, plan.lastH}};
        record.radius = plan.lastRadius;

        // The result is made after the commit and has no step of its own.
        step = "commit";
        Result result;
        SetB(result, "ok", true);
        SetB(result, "settledToLastFrame", true);
        SetN(result, "ms", ms);
        SetN(result, "frameCount", static_cast<double>(frames.size()));
        // Must be evaluated before the list is moved into the result on the next line.
        const bool noneSubmitted = outcome.submitted.empty();
        result.Set("submittedProps", std::move(outcome.submitted));
        result.Set("refusedProps", std::move(outcome.refused));
        auto counts = std::make_shared<Result>();
        SetN(*counts, "values", static_cast<double>(frames.size()));
        SetN(*counts, "keyTimes", static_cast<double>(frames.size()));
        SetN(*counts, "timingFunctions", static_cast<double>(frames.size() - 1));
        result.Set("counts", counts);
        if (plan.radiusCollapsed)
            SetS(result, "radiusCollapsed", std::string(kFrameRadiusCollapsedNote));
        // The failure is added to the filled result instead of returning a new one, so the reasons
        // in refusedProps are passed on with it.
        if (noneSubmitted) Fail(result, step, "no property accepted an animation");
        AddCommon(result, &record, found.window);
        return result;
    };
    return RunWindowExportWithArgs(GuardMode::kAll, "args", handle, readArgs, check, body);
}

}  // namespace kv

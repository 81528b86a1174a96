/*
 * Checks how a list of shape key frames is validated and turned into an animation plan. Test input
 * goes to ValidateFrames, which pulls each frame's fields through a reader callback and either
 * fails with a step and a reason or fills a list of frames. Those accepted frames are what
 * TimingCurveFor and PlanKeyFrames take, so the easing and plan tests validate first. The helpers
 * build a valid frame, and a case then spoils one field of it, so that a failure points at a
 * single rule.
 */
#include "core/animate_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace kv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives a frame that passes validation by itself, with radius and easing left unset, so a test
// changes just the field it is about.
FrameArgs Box(double at, double x = 0, double y = 0, double w = 100, double h = 40) {
    FrameArgs f;
    f.isObject = true;
    f.at = at;
    f.x = x;
    f.y = y;
    f.w = w;
    f.h = h;
    return f;
}

RadiusArg OneRadius(OneRadiusArg::Type type, double number, std::string text = "") {
    RadiusArg radius;
    radius.type = RadiusArg::Type::kOne;
    radius.one.type = type;
    radius.one.number = number;
    radius.one.text = std::move(text);
    return radius;
}

// Returns nothing when the frames are accepted, otherwise the failure. Callers that need the
// accepted frames pass `out`; for the others they land in a local that is dropped.
std::optional<StepFailure> Validate(const std::vector<FrameArgs>& frames,
                                    std::vector<Frame>* out = nullptr, bool isArray = true) {
    std::vector<Frame> local;
    return ValidateFrames(
        isArray, static_cast<uint32_t>(frames.size()),
        [&](uint32_t i, FramePart part, FrameArgs& frame) {
            // The whole frame is copied at kAt, the first part asked for, so the later parts are
            // already filled in and need no work here. `at(i)` throws if validation reads past the
            // count it was given.
            if (part == FramePart::kAt) frame = frames.at(i);
        },
        out ? *out : local);
}

struct BadCase {
    const char* name;
    std::vector<FrameArgs> frames;
    const char* step;
    const char* reason;
};

TEST(AnimateShapeValidation, RejectsEachBrokenRuleWithItsMessage) {
    // Left as constructed: isObject is not set, which is what a list element that is not an object
    // looks like to the validator.
    FrameArgs notObject;
    FrameArgs noAt = Box(0);
    // A missing `at` on a later frame is reported as not increasing rather than as out of [0,1].
    noAt.at.reset();
    FrameArgs noWidth = Box(1);
    // A missing width fails as a zero or negative size, whereas a NaN counts as a non-finite
    // number.
    noWidth.w.reset();
    FrameArgs undefinedX = Box(1);
    undefinedX.x = kNaN;
    FrameArgs badRadius = Box(1);
    // The one case here whose failure names the step "radius" instead of "frames".
    badRadius.radius = OneRadius(OneRadiusArg::Type::kNumber, -1);
    // Some cases break two rules and so fix which one is reported. Seventeen frames at 0 also
    // repeat their key time, yet the count is named; a last frame at 1.5 is also not at 1, yet the
    // range is named. The repeated 0.5 is blamed on frame 2, the later of the pair.
    const std::vector<BadCase> cases = {
        {"one frame", {Box(0)}, "frames", "need at least 2 key frames"},
        {"seventeen frames", std::vector<FrameArgs>(17, Box(0)), "frames",
         "too many key frames (17 > 16)"},
        {"not an object", {Box(0), notObject}, "frames", "frame 1 is not an object"},
        {"repeated key time",
         {Box(0), Box(0.5), Box(0.5), Box(1)},
         "frames",
         "frame 2 `at` is not strictly increasing"},
        {"later frame without at",
         {Box(0), noAt, Box(1)},
         "frames",
         "frame 1 `at` is not strictly increasing"},
        {"first not at 0",
         {Box(0.1), Box(1)},
         "frames",
         "first frame `at` must be exactly 0 — CA has no equivalent of the Windows "
         "resume-by-omitting-frame-0; reconstruct it with surfaceGeometry.mercuryAt"},
        {"last not at 1", {Box(0), Box(0.9)}, "frames", "last frame `at` must be exactly 1"},
        {"at above 1", {Box(0), Box(1.5)}, "frames", "frame 1 `at` is not in [0,1]"},
        {"at NaN", {Box(0), Box(kNaN)}, "frames", "frame 1 `at` is not in [0,1]"},
        {"at negative", {Box(-0.5), Box(1)}, "frames", "frame 0 `at` is not in [0,1]"},
        {"x present but undefined",
         {Box(0), undefinedX},
         "frames",
         "frame 1 has a non-finite number"},
        {"infinite height",
         {Box(0), Box(1, 0, 0, 10, INFINITY)},
         "frames",
         "frame 1 has a non-finite number"},
        {"no width", {Box(0), noWidth}, "frames", "frame 1 has a zero/negative size"},
        {"negative height",
         {Box(0, 0, 0, 10, -1), Box(1)},
         "frames",
         "frame 0 has a zero/negative size"},
        {"bad radius", {Box(0), badRadius}, "radius", "frame 1 radius is negative"},
    };
    for (const auto& c : cases) {
        const auto failure = Validate(c.frames);
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(failure->step, c.step) << c.name;
        EXPECT_EQ(failure->reason, c.reason) << c.name;
    }
    // The two frames are valid, so the array flag alone causes this failure.
    const auto notArray = Validate({Box(0), Box(1)}, nullptr, false);
    ASSERT_TRUE(notArray);
    EXPECT_EQ(notArray->reason,
              "`frames` must be an array (the {from,to} form is not supported on macOS — send a "
              "frame at 0)");
}

// Reading a field can run host code, so the number and order of reads is part of the behaviour:
// at, box, radius, easing for one frame before the next is touched.
TEST(AnimateShapeValidation, ReadsPartByPartAndStopsAtTheFirstBadOne) {
    using Read = std::pair<uint32_t, FramePart>;
    // Frame 0 takes the first of these. The second stands for frames 2 and 3, which must not be
    // read once frame 1 has failed.
    const FrameArgs good[] = {Box(0), Box(1)};
    FrameArgs badAt = Box(0.5);
    badAt.at = 1.5;
    FrameArgs badSize = Box(0.5, 0, 0, 0, 40);
    FrameArgs badRadius = Box(0.5);
    badRadius.radius = OneRadius(OneRadiusArg::Type::kNumber, -1);
    const std::vector<Read> first = {{0, FramePart::kAt},
                                     {0, FramePart::kBox},
                                     {0, FramePart::kRadius},
                                     {0, FramePart::kEasing}};
    // Expected log: the four reads of the good frame 0, then the given parts of frame 1 up to and
    // including the one that fails.
    auto then = [&](std::initializer_list<FramePart> parts) {
        std::vector<Read> all = first;
        for (FramePart p : parts) all.emplace_back(1, p);
        return all;
    };
    // The empty FrameArgs stops after kAt because isObject arrives with that part.
    const std::vector<std::pair<FrameArgs, std::vector<Read>>> cases = {
        {FrameArgs{}, then({FramePart::kAt})},
        {badAt, then({FramePart::kAt})},
        {badSize, then({FramePart::kAt, FramePart::kBox})},
        {badRadius, then({FramePart::kAt, FramePart::kBox, FramePart::kRadius})},
    };
    for (const auto& [second, expected] : cases) {
        std::vector<Read> read;
        std::vector<Frame> out;
        // Claims four frames although the second is bad, so a validator that read everything first
        // would log extra entries for frames 1 to 3.
        const auto failure = ValidateFrames(
            true, 4,
            [&](uint32_t i, FramePart part, FrameArgs& frame) {
                read.emplace_back(i, part);
                // Each part reads only its own fields.
                const FrameArgs& from = i == 0 ? good[0] : i == 1 ? second : good[1];
                if (part == FramePart::kAt) {
                    frame.isObject = from.isObject;
                    frame.at = from.at;
                } else if (part == FramePart::kBox) {
                    std::tie(frame.x, frame.y, frame.w, frame.h) =
                        std::tie(from.x, from.y, from.w, from.h);
                } else if (part == FramePart::kRadius) {
                    frame.radius = from.radius;
                } else {
                    frame.easing = from.easing;
                }
            },
            out);
        ASSERT_TRUE(failure);
        EXPECT_EQ(read, expected) << failure->reason;
    }
}

// A missing duration means 300 ms. NaN and infinity become 0, so infinity does not end up at the
// 60000 limit as 90000 does. Fractions such as 120.5 are kept.
TEST(AnimateShapeValidation, DurationClampsToItsRange) {
    const std::vector<std::pair<std::optional<double>, double>> cases = {
        {std::nullopt, 300}, {-5.0, 0}, {kNaN, 0}, {INFINITY, 0}, {90000.0, 60000}, {120.5, 120.5}};
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(AnimationMs(given), expected) << (given ? *given : -1.0);
    }
}

// An easing that can't be used never rejects the frames; it falls back to the default curve. Names
// match by exact case, so "EASE-IN" falls back as "spring" does.
TEST(AnimateShapeEasing, ChoosesTheCurveOfEachGivenForm) {
    auto withName = [](const char* name) {
        FrameArgs f = Box(1);
        f.easing.kind = EasingArg::Kind::Name;
        f.easing.name = name;
        return f;
    };
    // The length is given apart from the four leading values, so a list of 5 can be tested: its
    // first four numbers are used and the rest ignored. Fewer than four, or a missing or NaN entry
    // among them, gives the default curve.
    auto withList = [](std::size_t length, std::array<std::optional<double>, 4> head) {
        FrameArgs f = Box(1);
        f.easing.kind = EasingArg::Kind::List;
        f.easing.listLength = length;
        f.easing.listHead = head;
        return f;
    };
    FrameArgs number = Box(1);
    number.easing.kind = EasingArg::Kind::Other;
    // The default curve. Its control value 1.3 lies above 1, so the motion runs a little past the
    // target and then settles.
    const TimingCurve overshoot{false, {0.34f, 1.3f, 0.5f, 1.0f}};
    const std::vector<std::pair<FrameArgs, TimingCurve>> cases = {
        {Box(1), overshoot},
        {withName("linear"), {true, {}}},
        {withName("ease-in"), {false, {0.42f, 0, 1, 1}}},
        {withName("ease-out"), {false, {0, 0, 0.58f, 1}}},
        {withName("ease-in-out"), {false, {0.42f, 0, 0.58f, 1}}},
        {withName("EASE-IN"), overshoot},
        {withName("spring"), overshoot},
        {withList(5, {0.2, 0.0, 0.2, 1.0}), {false, {0.2f, 0, 0.2f, 1}}},
        {withList(4, {0.2, std::nullopt, 0.2, 1.0}), overshoot},
        {withList(3, {0.2, 0.0, 0.2, std::nullopt}), overshoot},
        {withList(4, {0.2, 0.0, kNaN, 1.0}), overshoot},
        {number, overshoot},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<Frame> out;
        ASSERT_FALSE(Validate({Box(0), cases[i].first}, &out)) << i;
        // The curve is read from frame 1, since a frame's easing describes the way to that frame
        // from the one before.
        EXPECT_EQ(TimingCurveFor(out[1]), cases[i].second) << i;
    }
}

// Frames are given from the top left, the plan in layer coordinates with y upwards in a parent 600
// high. Positions are centres: the first box gives x = 10 + 100/2 = 60 and y = 600 - (20 + 40/2) =
// 560.
TEST(AnimateShapePlan, BuildsListsInLayerCoordinatesWithInsetRim) {
    FrameArgs first = Box(0, 10, 20, 100, 40);
    first.easing.kind = EasingArg::Kind::Name;
    first.easing.name = "linear";  // the first frame's easing is never used
    first.radius = OneRadius(OneRadiusArg::Type::kString, 0, "50%");
    // Smaller than the 2 points the rim inset takes from each dimension, so its rim size must stop
    // at 0 instead of becoming -0.5.
    FrameArgs middle = Box(0.5, 0, 0, 1.5, 1.5);
    middle.easing.kind = EasingArg::Kind::Name;
    middle.easing.name = "ease-out";
    RadiusArg corners;  // tl 4 and br 9: collapsed to the largest
    corners.type = RadiusArg::Type::kCorners;
    corners.corners[0] = OneRadiusArg{OneRadiusArg::Type::kNumber, 4, ""};
    corners.corners[3] = OneRadiusArg{OneRadiusArg::Type::kNumber, 9, ""};
    middle.radius = corners;
    const FrameArgs last = Box(1, 50, 100, 200, 300);  // no radius: square corners

    std::vector<Frame> frames;
    ASSERT_FALSE(Validate({first, middle, last}, &frames));
    const KeyFramePlan plan = PlanKeyFrames(frames, 600);

    EXPECT_EQ(plan.keyTimes, (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(plan.maskSizes, (std::vector<PlanSize>{{100, 40}, {1.5, 1.5}, {200, 300}}));
    EXPECT_EQ(plan.rimSizes, (std::vector<PlanSize>{{98, 38}, {0, 0}, {198, 298}}));
    EXPECT_EQ(plan.positions, (std::vector<PlanPoint>{{60, 560}, {0.75, 599.25}, {150, 350}}));
    // 20 is half the 40 height, from "50%". The middle frame's 9 is limited to half of 1.5, which
    // is 0.75.
    EXPECT_EQ(plan.maskRadii, (std::vector<double>{20, 0.75, 0}));
    // Each rim radius is the mask radius less the 1 point inset, and not below 0: 20 gives 19,
    // 0.75 gives 0.
    EXPECT_EQ(plan.rimRadii, (std::vector<double>{19, 0, 0}));
    // Three frames have two segments, and each takes the easing of the frame it ends at: ease-out
    // for the middle one, the default for the last.
    ASSERT_EQ(plan.curves.size(), 2u);
    EXPECT_EQ(plan.curves[0], (TimingCurve{false, {0, 0, 0.58f, 1}}));
    EXPECT_EQ(plan.curves[1], (TimingCurve{false, {0.34f, 1.3f, 0.5f, 1.0f}}));
    EXPECT_TRUE(plan.radiusCollapsed);
    EXPECT_EQ(plan.lastX, 50);
    // The bottom edge of the last frame measured upwards: 600 - 100 - 300 = 200.
    EXPECT_EQ(plan.lastY, 200);
    EXPECT_EQ(plan.lastW, 200);
    EXPECT_EQ(plan.lastH, 300);
    EXPECT_EQ(plan.lastRadius, 0);
}

}  // namespace
}  // namespace kv

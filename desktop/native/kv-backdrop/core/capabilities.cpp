// The three exports that only say what the addon can do here: capabilities, shapeApiVersion and
// isSupported. They check no thread and never fail.
#include "core/backdrop.h"
#include "core/exports.h"
#include "platform/platform.h"

namespace kv {

using namespace platform;

namespace {
int64_t OsMajorOrZero() {
    try {
        return OperatingSystemMajor().value_or(0);
    } catch (const PlatformException&) {
        return 0;  // the process information object is unavailable
    }
}

bool ReduceTransparencyOrFalse() {
    try {
        return ReduceTransparency();
    } catch (const PlatformException&) {
        return false;
    }
}
}  // namespace

Result Capabilities() {
    int64_t osMajor = OsMajorOrZero();
    Result r;
    SetB(r, "platformSupported", WindowSystemPresent());
    SetN(r, "osMajor", static_cast<double>(osMajor));
    SetN(r, "minMajor", 11);
    SetB(r, "buildOk", osMajor > 10);
    SetB(r, "compositorCreated", true);
    SetN(r, "attachedWindows", static_cast<double>(g_backdrops.size()));
    SetN(r, "shapeApi", 2);
    SetN(r, "maxKeyFrames", 16);
    SetS(r, "engine", "NSVisualEffectView + CALayer mask (Core Animation)");
    SetB(r, "liquidGlass", LookUpClass("NSGlassEffectView") != nullptr);
    SetB(r, "perCornerRadius", false);
    SetB(r, "animatesCornerRadius", true);
    SetB(r, "logicalGeometry", true);
    SetB(r, "requiresFrameAtZero", true);
    SetB(r, "edge", true);
    SetB(r, "reduceTransparency", ReduceTransparencyOrFalse());
    return r;
}

double ShapeApiVersion() {
    return 2;
}

bool IsSupportedFn() {
    return OsMajorOrZero() > 10;
}

}  // namespace kv

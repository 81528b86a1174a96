// The three exports that only say what the addon can do here: capabilities, shapeApiVersion and
// isSupported. They check no thread and never fail.
#include "core/backdrop.h"
#include "core/exports.h"
#include "platform/platform.h"

// The package's version, from package.json (the build reads it there: it has no other home).
#ifndef KV_BACKDROP_VERSION
#error "KV_BACKDROP_VERSION must come from the build (CMakeLists.txt reads package.json)"
#endif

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
    const BackendDescription backend = Backend();
    Result r;
    SetB(r, "platformSupported", WindowSystemPresent());
    SetN(r, "osMajor", static_cast<double>(osMajor));
    SetN(r, "minMajor", 11);
    SetB(r, "buildOk", osMajor > 10);
    SetB(r, "compositorCreated", backend.compositorCreated);
    SetN(r, "attachedWindows", static_cast<double>(g_backdrops.size()));
    SetN(r, "shapeApi", 2);
    SetN(r, "maxKeyFrames", 16);
    SetS(r, "engine", backend.engine);
    SetB(r, "liquidGlass", LookUpClass("NSGlassEffectView") != nullptr);
    SetB(r, "perCornerRadius", false);
    SetB(r, "animatesCornerRadius", true);
    SetB(r, "logicalGeometry", true);
    SetB(r, "requiresFrameAtZero", true);
    SetB(r, "edge", true);
    SetB(r, "reduceTransparency", ReduceTransparencyOrFalse());
    SetS(r, "version", KV_BACKDROP_VERSION);
    return r;
}

double ShapeApiVersion() {
    return 2;
}

bool IsSupportedFn() {
    return OsMajorOrZero() > 10;
}

}  // namespace kv

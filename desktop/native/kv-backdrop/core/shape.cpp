// setShape: the mask cut to a rounded rectangle given in top-left content coordinates.
#include <algorithm>
#include <cmath>

#include "core/exports.h"
#include "core/radius.h"
#include "core/shape.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

// Clamps the radius, writes the mask if there is one, then updates the record and the glass. The
// record keeps the clamped radius, so a later shape that gives none starts from the reduced value.
std::optional<std::string> ApplyShapeNow(Backdrop& record, const Rect& rect, double radius) {
    std::optional<std::string> label;
    double w = rect.size.width;
    double h = rect.size.height;
    double clamped = ClampRadius(radius, w, h);
    {
        QuietTransaction tx;
        if (record.mask) {
            record.mask->SetBounds({{0, 0}, rect.size});
            // The position is the centre of the layer: an origin of 10, 20 and a size of 200 x 100
            // give 110, 70.
            record.mask->SetPosition({rect.origin.x + w / 2, rect.origin.y + h / 2});
            record.mask->SetCornerRadius(clamped);
            label = record.maskOnContainer ? "container mask" : "effect view mask";
            SyncRimToMask(record);
        }
        tx.Commit();
    }
    record.maskRect = rect;
    record.radius = clamped;
    // Has to follow the two assignments above, because FitGlass takes the glass frame and corner
    // radius from the record.
    FitGlass(record);
    return label;
}

Result SetShape(const HandleArg& handle, const ArgsReader<ShapeArgs>& readArgs) {
    auto body = [&](std::string& step, ShapeArgs& args, Found found) {
        if (!args.isObject) return FailNew(step, "setShape needs a shape object");
        const Size hostSize = found.record->host ? found.record->host->Bounds().size : Size{};
        double x = args.x.value_or(0);
        double y = args.y.value_or(0);
        // An omitted width or height means that of the host; without a host this is 0 and is
        // refused below.
        double w = args.w.value_or(hostSize.width);
        double h = args.h.value_or(hostSize.height);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
            return FailNew(step, "non-finite number in shape");
        }
        if (!(w > 0) || !(h > 0)) return FailNew(step, "width and height must be > 0");

        if (args.readRadius) args.readRadius(args);
        RadiusSpec parsed;
        if (args.radius) {
            std::string error;
            if (!ParseRadius(*args.radius, parsed, error)) return FailNew("radius", error);
        }
        if (args.readUnits) args.readUnits(args);
        // Reading the arguments can run the caller's getters, and these may detach the window and
        // erase its record. The handle is therefore resolved again before the record is used.
        if (args.readRadius || args.readUnits) {
            step = "handle";
            found = Find(handle);  // the same again for the getters read since
            if (!found.record) return FailNew(step, found.reason);
        }
        Backdrop& record = *found.record;
        // Without a radius the recorded one is kept, in points, since isPercent is still false. It
        // is clamped to the new size: 40 on a 60 x 200 shape becomes 30.
        if (!args.radius) parsed.value = record.radius;

        step = "apply";
        double radius = RadiusPoints(parsed, w, h);
        // Callers measure y downwards from the top, the host's layer upwards from the bottom. With
        // a host 600 high, y 10 and h 100 become 490.
        Rect layerRect{{x, hostSize.height - y - h}, {w, h}};
        std::optional<std::string> label = ApplyShapeNow(record, layerRect, radius);

        Result r;
        SetB(r, "ok", true);
        if (label) {
            SetS(r, "wroteTo", label);
            SetN(r, "ceiling", std::min(w, h) / 2);
            if (parsed.collapsed) SetS(r, "radiusCollapsed", parsed.note);
            // The units do not change the geometry; they only decide whether this remark is added.
            if (args.units == "physical") {
                SetS(r, "unitsIgnored",
                     "macOS layer geometry is already logical \u2014 no DPI scale is applied, and "
                     "applying one would double the glass on Retina");
            }
        } else {
            Fail(r, "apply", "nothing was written \u2014 there is no mask layer to shape");
        }
        AddCommon(r, &record, found.window);
        return r;
    };
    return RunWindowExportWithArgs(GuardMode::kAll, handle, readArgs, body);
}

}  // namespace kv

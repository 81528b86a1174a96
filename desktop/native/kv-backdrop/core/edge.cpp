// The edge rim: two layers tracing the mask, faded in by setEdge.
#include <algorithm>

#include "core/exports.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

namespace {

constexpr const char* kEdgeAnimationKey = "kvEdge";

// Detaches whichever rims exist and clears both references, so the next EnsureRimLayer finds none
// and grows a fresh pair.
void RemoveRims(Backdrop& record) {
    for (LayerRef* rim : {&record.rimDark, &record.rimLight}) {
        if (*rim) (*rim)->RemoveFromSuperlayer();
        rim->reset();
    }
}

double ClampTo(double v, double lo, double hi) {
    return std::clamp(v, lo, hi);
}

}  // namespace

// The new rim takes the opacity held in the record, so a rim regrown after its host layer changed
// comes back at the last value SetEdge stored.
LayerRef NewRimLayer(Backdrop& record, const LayerRef& layer) {
    LayerRef rim = CreateLayer();
    // With these actions off, plain property writes from SyncRimToMask and ApplyRimStyle take
    // effect at once; only animations added explicitly move the rim.
    rim->DisableActionsFor({"bounds", "position", "cornerRadius", "opacity", "borderWidth",
                            "borderColor", "shadowOpacity", "hidden"});
    rim->SetAnchorPoint({0.5, 0.5});
    rim->SetBorderWidth(1);
    rim->SetOpacity(record.edgeOpacity);
    layer->AddSublayer(rim);
    return rim;
}

// Writes only colours and glow, never geometry, and skips a rim that is absent. The glow is the
// white shadow of the light rim, at half the recorded radius: edgeGlowRadius 12 gives a shadow
// radius of 6.
void ApplyRimStyle(Backdrop& record) {
    if (record.rimDark) record.rimDark->SetBorderColor(Color{0, 0, 0, record.edgeDark});
    if (record.rimLight) {
        record.rimLight->SetBorderColor(Color{1, 1, 1, record.edgeLight});
        record.rimLight->SetShadowColor(Color{1, 1, 1, 1});
        record.rimLight->SetShadowOpacity(static_cast<float>(record.edgeGlow));
        record.rimLight->SetShadowRadius(record.edgeGlowRadius * 0.5);
        record.rimLight->SetShadowOffset({0, -record.edgeGlowOffset});
    }
}

// Copies the mask's model values, so during a shape animation the rims take the end shape rather
// than the one on screen. The light rim is one point smaller on each side and shares the dark
// rim's centre: a 100 by 40 mask with corner 12 gives a light rim of 98 by 38 with corner 11. The
// lower bound of 0 keeps a mask under 2 points wide from giving a negative size.
void SyncRimToMask(Backdrop& record) {
    if (!record.mask) return;
    Rect bounds = record.mask->Bounds();
    Point position = record.mask->Position();
    double corner = record.mask->CornerRadius();
    if (record.rimDark) {
        record.rimDark->SetBounds(bounds);
        record.rimDark->SetPosition(position);
        record.rimDark->SetCornerRadius(corner);
    }
    if (record.rimLight) {
        record.rimLight->SetBounds(
            {{0, 0},
             {std::max(bounds.size.width - 2, 0.0), std::max(bounds.size.height - 2, 0.0)}});
        record.rimLight->SetPosition(position);
        record.rimLight->SetCornerRadius(std::max(corner - 1, 0.0));
    }
}

// Brings the rims in line with the current mask and does nothing while edgeOn is false. Without a
// host layer or a mask it leaves both rims null, which SetEdge reads as "nothing to draw on".
void EnsureRimLayer(Backdrop& record, const WindowRef& window) {
    if (!record.edgeOn) return;
    LayerRef rimHost = MaskedLayer(record);
    if (!rimHost || !record.mask) {
        RemoveRims(record);
        return;
    }
    // The pair is reused only if both rims still sit in the current host layer. If either is
    // missing or hangs in an earlier layer, both are rebuilt, so they cannot end up in different
    // parents.
    if (record.rimDark && record.rimLight && record.rimDark->Superlayer() == rimHost &&
        record.rimLight->Superlayer() == rimHost) {
        SyncRimToMask(record);
    } else {
        RemoveRims(record);
        record.rimDark = NewRimLayer(record, rimHost);
        // The light rim gets the higher z position, so it draws over the dark one whatever the
        // sublayer order.
        record.rimDark->SetZPosition(10001);
        record.rimLight = NewRimLayer(record, rimHost);
        record.rimLight->SetZPosition(10002);
        ApplyRimStyle(record);
        SyncRimToMask(record);
        // A rim grown in the middle of a shape animation follows the mask.
        for (const auto& key : record.mask->AnimationKeys()) {
            record.rimDark->AddAnimation(record.mask->AnimationForKey(key), key);
        }
    }
    // Runs for reused rims as well, so a change of the window's scale is picked up on the next
    // call.
    double scale = ScaleOf(window);
    record.rimDark->SetContentsScale(scale);
    record.rimLight->SetContentsScale(scale);
}

// Checks the arguments first, then stores the settings in the record, then touches layers. A
// rejected argument therefore changes nothing, while a missing mask still leaves the settings
// stored.
Result SetEdge(const HandleArg& handle, const ArgsReader<EdgeArgs>& readArgs) {
    auto body = [&](std::string& step, EdgeArgs& args, const Found& found) {
        Backdrop& record = *found.record;
        if (!args.isObject) return FailNew(step, "setEdge needs { opacity }");
        if (!args.opacity) return FailNew(step, "`opacity` must be a finite number");
        double opacity = Clamp01(*args.opacity);
        // An absent time counts as 0 and the rest are limited to ten seconds: 20000 becomes 10000,
        // and -5 becomes 0.
        double ms = args.ms ? ClampTo(*args.ms, 0, 10000) : 0;
        double delayMs = args.delayMs ? ClampTo(*args.delayMs, 0, 10000) : 0;
        std::optional<double> from;
        if (args.from) from = Clamp01(*args.from);
        if (args.style) {
            const EdgeStyleArg& s = *args.style;
            // Style fields that are not given keep their values from earlier calls.
            if (s.light) record.edgeLight = Clamp01(*s.light);
            if (s.dark) record.edgeDark = Clamp01(*s.dark);
            if (s.glow) record.edgeGlow = Clamp01(*s.glow);
            if (s.glowRadius) record.edgeGlowRadius = ClampTo(*s.glowRadius, 0, 40);
            if (s.glowOffset) record.edgeGlowOffset = ClampTo(*s.glowOffset, -10, 10);
        }
        // Stored before the layers are looked up, so that a later EnsureRimLayer can grow the rim
        // even if this call finds no mask.
        record.edgeOn = true;
        record.edgeOpacity = static_cast<float>(opacity);

        step = "apply";
        QuietTransaction tx;
        EnsureRimLayer(record, found.window);
        // EnsureRimLayer styles only newly made rims; reused ones need this call to get the new
        // style.
        ApplyRimStyle(record);
        if (!record.rimLight) {
            tx.Commit();
            return FailNew(step, "no mask to draw an edge on yet (it is grown with the next mask)");
        }
        // The start must be read before the loop, which removes the running fade and overwrites
        // the opacity. Taking the presentation value lets an interrupted fade go on from what is
        // on screen: a rise stopped at 0.4 fades out from 0.4 without a jump.
        float start;
        if (from) {
            start = static_cast<float>(*from);
        } else if (LayerRef shown = record.rimLight->PresentationLayer()) {
            start = shown->Opacity();
        } else {
            start = record.rimLight->Opacity();
        }
        LayerRef rims[] = {record.rimLight, record.rimDark ? record.rimDark : record.rimLight};
        for (const LayerRef& rim : rims) {
            rim->RemoveAnimation(kEdgeAnimationKey);
            // The model value goes straight to the target and the animation only covers it, so the
            // rim stays there when the animation ends.
            rim->SetOpacity(record.edgeOpacity);
            if (ms > 0 || delayMs > 0) {
                auto fade = std::make_shared<BasicAnimation>();
                fade->keyPath = "opacity";
                fade->from = AnimValue{start};
                fade->to = AnimValue{record.edgeOpacity};
                // Core Animation takes a duration of 0 as its default length, so ms 0 with a delay
                // gets one millisecond instead and switches practically at once after the wait.
                fade->duration = std::max(ms, 1.0) / 1000;
                fade->timing = {0.4, 0.0, 0.2, 1.0};
                if (delayMs > 0) {
                    fade->beginTime = rim->ConvertTimeFromRoot(CurrentMediaTime()) + delayMs / 1000;
                    // Shows the start value during the delay. Without it the model opacity,
                    // already at the target, would be visible until the fade begins.
                    fade->fillMode = FillMode::kBackwards;
                }
                rim->AddAnimation(fade, kEdgeAnimationKey);
            }
        }
        tx.Commit();

        Result r;
        SetB(r, "ok", true);
        SetN(r, "opacity", opacity);
        SetN(r, "ms", ms);
        return r;
    };
    return RunWindowExportWithArgs(GuardMode::kAll, handle, readArgs, body);
}

}  // namespace kv

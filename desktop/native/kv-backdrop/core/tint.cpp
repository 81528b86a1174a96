// Tint overlay, the glass view's own tint, and glass fit.

#include "core/exports.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

namespace {
double Component(const std::optional<double>& v) {
    // Missing counts as 0; a value that is not finite is left to the clamp (NaN gives 0).
    return v.value_or(0);
}
}  // namespace

// Brings the tint layer in line with the record's tint. It goes into the effect view's layer, or
// the host's when there is only a glass view; with neither, nothing happens and the record just
// keeps the colour.
void EnsureTintLayer(Backdrop& record) {
    ViewRef target = record.effectView;
    if (!target && record.glassView) target = record.host;
    if (!target) return;
    LayerRef targetLayer = target->GetLayer();
    if (!targetLayer) return;
    // A tint with no alpha has its layer removed, not hidden. The negated comparison also catches
    // NaN.
    if (!record.hasTint || !(record.tintA > 0)) {
        if (record.tintLayer) record.tintLayer->RemoveFromSuperlayer();
        record.tintLayer.reset();
        return;
    }
    // If the target's layer has changed, the tint still hangs on the old one; it is taken off
    // there and a new one is made.
    if (!record.tintLayer || record.tintLayer->Superlayer() != targetLayer) {
        if (record.tintLayer) record.tintLayer->RemoveFromSuperlayer();
        LayerRef tint = CreateLayer();
        // Keeps Core Animation from fading or sliding the tint when these properties change.
        tint->DisableActionsFor({"bounds", "position", "frame", "backgroundColor", "hidden"});
        tint->SetZPosition(10000);
        tint->SetAutoresizingMask(kWidthSizable | kHeightSizable);
        tint->SetFrame(targetLayer->Bounds());
        tint->SetBackgroundColor(Color{record.tintR, record.tintG, record.tintB, record.tintA});
        record.tintLayer = tint;
        targetLayer->AddSublayer(tint);
    }
    // Also reached with a layer kept from before, which needs the current size and colour.
    record.tintLayer->SetFrame(targetLayer->Bounds());
    record.tintLayer->SetBackgroundColor(
        Color{record.tintR, record.tintG, record.tintB, record.tintA});
}

void ApplyGlassTint(Backdrop& record) {
    if (!record.glassView || !record.glassView->RespondsTo("setTintColor:")) return;
    MsgValue colour;
    if (record.hasGlassTint) {
        // Without a glass tint the default value is written instead, so an earlier colour does not
        // remain on the view.
        colour = Color{record.glassTintR, record.glassTintG, record.glassTintB, record.glassTintA};
    }
    record.glassView->SetValueForKey("tintColor", colour);
}

void FitGlass(Backdrop& record) {
    if (!record.glassView || !record.host) return;
    const Rect& m = record.maskRect;
    // Fits the glass to the mask only if asked to and the mask is larger than 1 point each way.
    // Otherwise the glass reaches 32 points past the host on each side, with square corners.
    bool fitted = record.glassFit && !m.IsNull() && m.size.width > 1 && m.size.height > 1;
    QuietTransaction tx;
    Rect target = fitted ? m : record.host->Bounds().Inset(-32, -32);
    if (record.glassView->Frame() != target) record.glassView->SetFrame(target);
    // Fitted glass must hold the mask's fixed rectangle when the host is resized; unfitted glass
    // grows with the host.
    record.glassView->SetAutoresizingMask(fitted ? 0 : kWidthSizable | kHeightSizable);
    if (record.glassView->RespondsTo("setCornerRadius:")) {
        record.glassView->SetValueForKey("cornerRadius", fitted ? record.radius : 0.0);
    }
    tx.Commit();
}

Result SetTint(const HandleArg& handle, const ArgsReader<ColourArg>& readArgs) {
    auto body = [&](std::string& step, ColourArg& colour, const Found& found) {
        Backdrop& record = *found.record;
        record.tintR = Clamp01(Component(colour.r) / 255);
        record.tintG = Clamp01(Component(colour.g) / 255);
        record.tintB = Clamp01(Component(colour.b) / 255);
        // The colour channels come as 0 to 255 and alpha as 0 to 1, so only the channels are
        // divided: 51 becomes 0.2, and 300 is cut to 1.
        record.tintA = Clamp01(Component(colour.a));
        record.hasTint = record.tintA > 0;

        step = "apply";
        QuietTransaction tx;
        EnsureTintLayer(record);
        tx.Commit();

        Result r;
        SetB(r, "ok", true);
        // False for a fully transparent colour, and also when there was no layer to put the tint
        // in, though the record has stored it.
        SetB(r, "applied", record.hasTint && record.tintLayer != nullptr);
        SetB(r, "hasView", record.effectView || record.glassView);
        return r;
    };
    return RunWindowExportWithArgs(GuardMode::kPlatformOnly, handle, readArgs, body);
}

Result SetGlassFit(const HandleArg& handle, const ArgsReader<bool>& readArgs) {
    auto body = [&](std::string&, bool fit, const Found& found) {
        Backdrop& record = *found.record;
        // Stored even without a glass view, in which case FitGlass returns at once and fitted is
        // reported as false.
        record.glassFit = fit;
        FitGlass(record);
        Result r;
        SetB(r, "ok", true);
        SetB(r, "fitted", record.glassView ? record.glassFit : false);
        return r;
    };
    // Fitting has no step of its own: everything happens at "handle".
    return RunWindowExportWithArgs(GuardMode::kPlatformOnly, "handle", handle, readArgs,
                                   kNoArgsCheck, body);
}

}  // namespace kv

// setMaterial: no material, a vibrancy view with one of six materials, or the glass view.
#include <cmath>

#include "core/exports.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

namespace {

constexpr const char* kDarkAppearance = "NSAppearanceNameDarkAqua";
constexpr int64_t kBehindWindow = 0;
constexpr int64_t kStateActive = 1;

// Several names can share a number: "hud" and any unknown name both give 13, and SetMaterial then
// treats them as the same material.
int64_t MaterialNumber(const std::string& material) {
    if (material == "underWindowBackground") return 21;
    if (material == "sidebar") return 7;
    if (material == "popover") return 6;
    if (material == "menu") return 5;
    if (material == "fullScreenUI") return 15;
    return 13;  // HUD window, also for anything unknown
}

// Missing, infinite and NaN components become 0. With scale 255, 128 gives about 0.502; alpha
// comes in with scale 1.
double TintComponent(const std::optional<double>& v, double scale) {
    return v && std::isfinite(*v) ? Clamp01(*v / scale) : 0;
}

// The mask is taken off first, so the discarded view's layer no longer holds it.
void RemoveEffectView(Backdrop& record) {
    if (!record.effectView) return;
    if (auto layer = record.effectView->GetLayer()) layer->SetMask(nullptr);
    record.effectView->RemoveFromSuperview();
    record.effectView.reset();
}

void RemoveTintLayer(Backdrop& record) {
    if (record.tintLayer) record.tintLayer->RemoveFromSuperlayer();
    record.tintLayer.reset();
}

void RemoveGlassView(Backdrop& record) {
    if (record.glassView) record.glassView->RemoveFromSuperview();
    record.glassView.reset();
}

// Makes a material view the front-most subview of the host, sized by `frame`.
void InstallMaterialView(Backdrop& record, const ViewRef& view, const Rect& frame) {
    // Needs a host: SetMaterial turns away every kind but "none" before this when the record has
    // none.
    view->SetAppearanceNamed(kDarkAppearance);
    view->SetAutoresizingMask(kWidthSizable | kHeightSizable);
    view->SetWantsLayer(true);
    record.host->AddSubview(view, ViewPosition::kAbove, nullptr);
    view->SetFrame(frame);
}

}  // namespace

// Kind "none" wins over any material; for every other kind the material name alone chooses between
// glass and effect view. Views already in place are reused where possible, and otherwise the old
// ones are removed before the new one is installed.
Result SetMaterial(const HandleArg& handle, const ArgsReader<MaterialArgs>& readArgs) {
    auto body = [&](std::string& step, MaterialArgs& args, const Found& found) {
        Backdrop& record = *found.record;
        std::string kind = args.kind.value_or("acrylic");
        std::string material = args.material.value_or("hud");
        // Stored whichever material is chosen, even if the call then fails for want of a host. An
        // absent tint keeps the earlier one, and alpha 0 counts as no tint.
        if (args.glassTint) {
            record.glassTintR = TintComponent(args.glassTint->r, 255);
            record.glassTintG = TintComponent(args.glassTint->g, 255);
            record.glassTintB = TintComponent(args.glassTint->b, 255);
            record.glassTintA = TintComponent(args.glassTint->a, 1);
            record.hasGlassTint = record.glassTintA > 0;
        }

        step = "apply";
        // An attach whose build failed may have left no host: nothing could hold a material view.
        if (!record.host && kind != "none") {
            return FailNew(step,
                           "no host view to hold the material \u2014 attach the window again");
        }
        QuietTransaction tx;
        Class* glassClass = LookUpClass("NSGlassEffectView");
        // Where the glass class does not exist, "liquidGlass" falls through to the effect view
        // branch, where MaterialNumber gives 13, and the result carries a note.
        bool glassMissing = material == "liquidGlass" && glassClass == nullptr;

        if (kind == "none") {
            RemoveGlassView(record);
            RemoveEffectView(record);
            RemoveTintLayer(record);
            record.materialLive = false;
            // Built after the views are gone, so that BuildMask works from the record as it now
            // stands.
            BuildMask(record, found.window, MaskRectOrHostBounds(record), record.radius);
        } else if (material == "liquidGlass" && glassClass != nullptr) {
            // Glass still sitting in this host is kept: only tint and fit are refreshed, and
            // neither the view nor the mask is rebuilt. Glass with another parent is replaced
            // below.
            if (record.glassView && record.glassView->Superview() == record.host) {
                record.materialLive = true;
                ApplyGlassTint(record);
                FitGlass(record);
                tx.Commit();
                Result r;
                SetB(r, "ok", true);
                SetS(r, "kind", "liquidGlass");
                SetB(r, "reused", true);
                AddCommon(r, &record, found.window);
                return r;
            }
            RemoveEffectView(record);
            RemoveTintLayer(record);
            RemoveGlassView(record);
            // The negative inset makes the glass reach 32 points past the host on every side: a
            // host of 400 by 300 gives 464 by 364, starting at -32, -32.
            Rect overhang = record.host->Bounds().Inset(-32, -32);
            ViewRef glass = CreateView(glassClass, overhang);
            InstallMaterialView(record, glass, overhang);
            // Must be set before FitGlass and ApplyGlassTint, which are handed only the record and
            // have no other way to the new view.
            record.glassView = glass;
            FitGlass(record);
            ApplyGlassTint(record);
            record.materialLive = true;
            BuildMask(record, found.window, MaskRectOrHostBounds(record), record.radius);
            EnsureTintLayer(record);
        } else {
            // Coming from glass, the tint layer and the glass view both go before an effect view
            // is looked for or made.
            if (record.glassView) {
                RemoveTintLayer(record);
                RemoveGlassView(record);
            }
            int64_t number = MaterialNumber(material);
            // Reuse needs the same parent and the same material number. State and blending are
            // written again, so they hold the expected values even if something changed them
            // meanwhile.
            if (record.effectView && record.effectView->Superview() == record.host &&
                record.effectView->Material() == number) {
                record.effectView->SetState(kStateActive);
                record.effectView->SetBlendingMode(kBehindWindow);
                record.materialLive = true;
                tx.Commit();
                Result r;
                SetB(r, "ok", true);
                SetS(r, "kind", "acrylic");
                SetB(r, "reused", true);
                SetN(r, "material", static_cast<double>(record.effectView->Material()));
                AddCommon(r, &record, found.window);
                return r;
            }
            RemoveEffectView(record);
            Rect bounds = record.host->Bounds();
            ViewRef effect = CreateView(LookUpClass("NSVisualEffectView"), bounds);
            effect->SetBlendingMode(kBehindWindow);
            effect->SetMaterial(number);
            effect->SetState(kStateActive);
            InstallMaterialView(record, effect, bounds);
            // The record has to point to the new view before the tint layer and the mask are made
            // from it.
            record.effectView = effect;
            record.material = number;
            record.materialLive = true;
            // The old tint went away with the view that held it.
            record.tintLayer.reset();
            EnsureTintLayer(record);
            BuildMask(record, found.window, MaskRectOrHostBounds(record), record.radius);
        }
        tx.Commit();

        Result r;
        SetB(r, "ok", true);
        // Reports glass only if a glass view is really in place; otherwise the requested kind is
        // handed back, also when glass was asked for but unavailable.
        SetS(r, "kind", record.glassView ? std::string("liquidGlass") : kind);
        if (glassMissing) {
            SetS(r, "note",
                 "NSGlassEffectView unavailable (needs macOS 26) \u2014 effect view used instead");
        }
        // The number is read back from the view itself, so the result shows what is in effect and
        // not just what was asked for.
        if (record.effectView) {
            SetN(r, "material", static_cast<double>(record.effectView->Material()));
            SetS(r, "stateName", "active");
            SetS(r, "blendingName", "behindWindow");
        }
        AddCommon(r, &record, found.window);
        return r;
    };
    return RunWindowExportWithArgs(GuardMode::kAll, handle, readArgs, body);
}

}  // namespace kv

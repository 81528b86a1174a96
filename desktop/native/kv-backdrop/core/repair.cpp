// reassert, metrics and probe: put back what moved, report geometry.
#include <algorithm>

#include "core/exports.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

// Compares the live view and layer tree with the record and rewrites only what differs, naming
// each repair in the result. The order matters: the host goes back into the content view before
// its index and frame are checked, and the effect and glass views are then sized from the
// corrected host.
Result Reassert(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string& step) {
        Found found = Find(handle);
        if (!found.record) return FailNew("handle", found.reason);
        Backdrop& record = *found.record;

        step = "repair";
        ViewRef content = found.window ? found.window->ContentView() : nullptr;
        std::vector<std::string> repaired;
        QuietTransaction tx;
        const ViewRef& host = record.host;
        if (content && host) {
            if (host->Superview() != content) {
                content->AddSubview(host, ViewPosition::kBelow, nullptr);
                repaired.emplace_back("superview");
            }
            // Read after the superview repair, so a host that was just put back is found in the
            // list.
            auto subviews = content->Subviews();
            auto at = std::find(subviews.begin(), subviews.end(), host);
            // The host belongs at index 0. In a list of web view, host it is found at 1, taken out
            // and added again below everything, which makes the order host, web view.
            if (at != subviews.end() && at != subviews.begin()) {
                host->RemoveFromSuperview();
                content->AddSubview(host, ViewPosition::kBelow, nullptr);
                repaired.emplace_back("subviewIndex");
            }
            if (host->Frame() != content->Bounds()) {
                host->SetFrame(content->Bounds());
                repaired.emplace_back("frame");
            }
        }
        if (host && record.effectView && record.effectView->Superview() != host) {
            host->AddSubview(record.effectView, ViewPosition::kAbove, nullptr);
            record.effectView->SetFrame(host->Bounds());
            repaired.emplace_back("effectViewSuperview");
        }
        if (host && record.glassView && record.glassView->Superview() != host) {
            host->AddSubview(record.glassView, ViewPosition::kAbove, nullptr);
            // A negative inset enlarges: an 800 x 600 host gives a frame of 864 x 664 starting at
            // -32, -32. FitGlass then replaces it with the mask rectangle if the glass is to be
            // fitted.
            record.glassView->SetFrame(host->Bounds().Inset(-32, -32));
            FitGlass(record);
            repaired.emplace_back("glassViewSuperview");
        }
        if (record.mask) {
            LayerRef masked = MaskedLayer(record);
            // Compared by identity, so a different mask layer is replaced even if it has the same
            // shape.
            if (masked && masked->Mask() != record.mask) {
                masked->SetMask(record.mask);
                repaired.emplace_back("maskIdentity");
            }
            // The backing scale can change when the window moves to another display, while the
            // mask keeps the scale it was built with.
            double scale = ScaleOf(found.window);
            if (record.mask->ContentsScale() != scale) {
                record.mask->SetContentsScale(scale);
                repaired.emplace_back("contentsScale");
            }
        }
        if (record.edgeOn) {
            LayerRef masked = MaskedLayer(record);
            // Both rims have to exist and sit in the layer that carries the mask; if either fails
            // this, EnsureRimLayer is run for the pair.
            if (!record.rimLight || !record.rimDark || record.rimLight->Superlayer() != masked ||
                record.rimDark->Superlayer() != masked) {
                EnsureRimLayer(record, found.window);
                repaired.emplace_back("edge");
            }
        }
        if (record.effectView && record.effectView->State() != 1) {
            record.effectView->SetState(1);
            repaired.emplace_back("state");
        }
        tx.Commit();

        Result r;
        SetB(r, "ok", true);
        // Noted before the move below, since a moved-from vector can't be relied on to keep its
        // contents.
        bool nothing = repaired.empty();
        r.Set("repaired", std::move(repaired));
        if (nothing) {
            SetS(r, "note",
                 "nothing to repair \u2014 if the glass is still dead, the private backdrop broke "
                 "and only a material rebuild cures it");
        }
        AddCommon(r, &record, found.window);
        return r;
    });
}

// Reports sizes in points as the window has them now, with 0 x 0 if there is no content view.
Result Metrics(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string&) {
        Found found = Find(handle);
        if (!found.record) return FailNew("handle", found.reason);
        // Find fills in the window and the record together, so the record check above covers the
        // window as well.
        ViewRef content = found.window->ContentView();
        Size size = content ? content->Bounds().size : Size{};
        double scale = found.window->BackingScaleFactor();
        Result r;
        SetB(r, "ok", true);
        SetN(r, "clientW", size.width);
        SetN(r, "clientH", size.height);
        SetN(r, "scale", scale);
        // Based on 72 units to the inch at scale 1, so a scale of 2 reports 144.
        SetN(r, "dpi", scale * 72);
        SetB(r, "logicalGeometry", true);
        AddCommon(r, found.record, found.window);
        return r;
    });
}

Result Probe(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string&) {
        Found found = Find(handle);
        if (!found.record) return FailNew("handle", found.reason);
        const LayerRef& mask = found.record->mask;
        Result r;
        SetB(r, "ok", true);
        SetB(r, "hasMask", mask != nullptr);
        if (mask) {
            // During an animation the mask itself already holds the final values; the presentation
            // layer has those currently on screen. Without one the mask's own values are reported.
            LayerRef shown = mask->PresentationLayer();
            const LayerRef& source = shown ? shown : mask;
            SetB(r, "animating", shown != nullptr);
            // Finds only an animation added under exactly this key; one running under another key
            // does not show here.
            SetB(r, "hasAnim", mask->AnimationForKey("bounds.size") != nullptr);
            Rect bounds = source->Bounds();
            Point position = source->Position();
            SetN(r, "w", bounds.size.width);
            SetN(r, "h", bounds.size.height);
            // This is the centre, not a corner: a 200 x 100 mask with its origin at 0, 0 reports x
            // 100 and y 50.
            SetN(r, "x", position.x);
            SetN(r, "y", position.y);
            SetN(r, "radius", source->CornerRadius());
        }
        return r;
    });
}

}  // namespace kv

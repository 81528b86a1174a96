// The registry of attached windows: attach, detach, the mask and tear-down.
#include <algorithm>

#include "core/exports.h"
#include "core/window_export.h"

namespace kv {

using namespace platform;

// One record per window, keyed by WindowIdentity. Find hands out pointers into this map, so a
// record pointer must not be used after its entry has been erased.
BackdropRegistry g_backdrops;

// Class names are registered once per process, so a class defined by an earlier call is looked up
// and reused. The view stays unflipped: its origin is at the bottom left, and SetShape relies on
// that when it converts top-left coordinates.
Class* KVMaskHost() {
    if (Class* existing = LookUpClass("KVMaskHost")) return existing;
    Class* cls = DefineClass(LookUpClass("NSView"), "KVMaskHost");
    // Clicks pass through the backdrop to the web content in front of it.
    cls->AddMethod("hitTest:", MakeImp([](Object&, MsgArgs) -> MsgValue { return ObjectRef{}; }),
                   "@24@0:8{CGPoint=dd}16");
    cls->AddMethod("acceptsFirstMouse:",
                   MakeImp([](Object&, MsgArgs) -> MsgValue { return false; }), "c24@0:8@16");
    cls->AddMethod("isFlipped", MakeImp([](Object&, MsgArgs) -> MsgValue { return false; }),
                   "c16@0:8");
    return cls;
}

double ScaleOf(const WindowRef& window) {
    return window ? window->BackingScaleFactor() : 1.0;
}

// A null rectangle means that no mask rectangle is recorded, the state TeardownInternal leaves
// behind; it is not the same as one of zero size.
Rect MaskRectOrHostBounds(const Backdrop& record) {
    if (!record.maskRect.IsNull()) return record.maskRect;
    // Without a host the bounds read as zero, as a message to nil would.
    return record.host ? record.host->Bounds() : Rect{};
}

// Has to agree with where BuildMask put the mask, since Reassert compares and repairs the mask and
// the rim on the layer returned here. Gives null when the view concerned is missing.
LayerRef MaskedLayer(const Backdrop& record) {
    if (record.maskOnContainer) return record.host ? record.host->GetLayer() : nullptr;
    return record.effectView ? record.effectView->GetLayer() : nullptr;
}

// Replaces the mask with a new layer. The old one is first taken off both possible carriers,
// because the effect view may have come or gone since the last build and a mask left on the other
// layer would go on clipping. The effect view is preferred; the host's layer is the fallback, and
// maskOnContainer records that choice for MaskedLayer.
void BuildMask(Backdrop& record, const WindowRef& window, const Rect& rect, double radius) {
    if (record.effectView) {
        if (auto layer = record.effectView->GetLayer()) layer->SetMask(nullptr);
        record.effectView->ClearMaskImage();
    }
    if (record.host) {
        if (auto layer = record.host->GetLayer()) layer->SetMask(nullptr);
    }
    record.mask.reset();
    record.maskOnContainer = false;

    LayerRef mask = CreateLayer();
    // A layer mask works through its alpha, so an opaque colour lets the content inside the
    // rounded rectangle show in full.
    mask->SetBackgroundColor(Color{0, 0, 0, 1});
    mask->SetFrame(rect);
    // Half the shorter side is the largest radius that makes sense: a 300 x 100 rectangle allows
    // at most 50.
    double ceiling = std::min(rect.size.width, rect.size.height) / 2;
    mask->SetCornerRadius(radius > 0 ? std::min(radius, ceiling) : 0);
    mask->SetMasksToBounds(true);
    // ApplyShapeNow and Probe treat the mask's position as its centre, which holds only with the
    // anchor in the middle.
    mask->SetAnchorPoint({0.5, 0.5});
    mask->SetContentsScale(ScaleOf(window));
    record.mask = mask;

    if (record.effectView) {
        if (auto layer = record.effectView->GetLayer()) layer->SetMask(mask);
    } else if (record.host) {
        if (auto layer = record.host->GetLayer()) layer->SetMask(mask);
        record.maskOnContainer = true;
    }
    record.maskRect = rect;
    record.radius = radius;
    EnsureRimLayer(record, window);
}

// Takes the views and layers out of the window and empties the record, but leaves the map entry to
// the caller. The radius, tint and glass fit settings are not touched. Empty references are
// skipped, so a second call on the same record does no harm.
void TeardownInternal(Backdrop& record) {
    for (LayerRef* layer : {&record.tintLayer, &record.rimLight, &record.rimDark}) {
        if (*layer) (*layer)->RemoveFromSuperlayer();
        layer->reset();
    }
    record.edgeOn = false;
    if (record.glassView) record.glassView->RemoveFromSuperview();
    record.glassView.reset();
    if (record.effectView) {
        record.effectView->ClearMaskImage();
        if (auto layer = record.effectView->GetLayer()) layer->SetMask(nullptr);
        record.effectView->RemoveFromSuperview();
    }
    if (record.host) {
        if (auto layer = record.host->GetLayer()) layer->SetMask(nullptr);
        record.host->RemoveFromSuperview();
    }
    record.effectView.reset();
    record.host.reset();
    record.mask.reset();
    record.maskRect = Rect::Null();
    record.materialLive = false;
    record.maskOnContainer = false;
}

Result Attach(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string& step) {
        ViewLookup lookup = ViewFromBuffer(handle);
        if (!lookup.view) return FailNew("handle", lookup.reason);
        step = "window";
        WindowRef window = lookup.view->GetWindow();
        if (!window)
            return FailNew(step, "NSView has no window (attach before the window was shown?)");
        step = "contentView";
        ViewRef content = window->ContentView();
        if (!content) return FailNew(step, "window has no contentView");

        step = "teardown";
        // A window seen for the first time gets a new record. For one already attached the old
        // views are removed first; otherwise its former host would stay in the window beside the
        // new one.
        auto [it, inserted] = g_backdrops.try_emplace(WindowIdentity(*window));
        Backdrop& record = it->second;
        if (!inserted) TeardownInternal(record);

        step = "build";
        {
            QuietTransaction tx;
            record.host = CreateView(KVMaskHost(), content->Bounds());
            record.host->SetWantsLayer(true);
            record.host->SetAutoresizingMask(kWidthSizable | kHeightSizable);
            if (LayerRef layer = record.host->GetLayer()) layer->SetBackgroundColor(Color::Clear());
            // With no sibling given, kBelow puts the host behind every other subview of the
            // content view.
            content->AddSubview(record.host, ViewPosition::kBelow, nullptr);
            record.host->SetFrame(content->Bounds());
            // A repeated attach still has the radius of the earlier shape here, so the rounding
            // survives while the mask rectangle goes back to the full host.
            BuildMask(record, window, record.host->Bounds(), record.radius);
            tx.Commit();
        }

        step = "result";
        Result r;
        SetB(r, "ok", true);
        SetS(r, "contentViewClass", content->GetClass()->Name());
        SetB(r, "contentViewIsVisualEffect", content->IsKindOf("NSVisualEffectView"));
        AddCommon(r, &record, window);
        return r;
    });
}

// Detaching is idempotent: a bad handle, a view without a window or a window never attached still
// gives ok true, with wasAttached false.
Result Detach(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string&) {
        Result r;
        SetB(r, "ok", true);
        ViewLookup lookup = ViewFromBuffer(handle);
        WindowRef window = lookup.view ? lookup.view->GetWindow() : nullptr;
        auto it = window ? g_backdrops.find(WindowIdentity(*window)) : g_backdrops.end();
        if (it == g_backdrops.end()) {
            SetB(r, "wasAttached", false);
            return r;
        }
        // The record must be torn down while it is still in the map; erasing it first would leave
        // the reference dangling.
        TeardownInternal(it->second);
        g_backdrops.erase(it);
        SetB(r, "wasAttached", true);
        return r;
    });
}

Result DetachAll() {
    return RunWindowExport(GuardMode::kAll, "detachAll", [&](std::string&) {
        // Counted before clear(), after which the size would be 0.
        double count = static_cast<double>(g_backdrops.size());
        for (auto& [id, record] : g_backdrops) TeardownInternal(record);
        g_backdrops.clear();
        Result r;
        SetB(r, "ok", true);
        SetN(r, "detached", count);
        return r;
    });
}

// Takes no handle and leaves the attached records as they are.
Result Deactivate() {
    return RunWindowExport(GuardMode::kAll, "deactivate", [&](std::string&) {
        DeactivateApplication();
        Result r;
        SetB(r, "ok", true);
        return r;
    });
}

}  // namespace kv

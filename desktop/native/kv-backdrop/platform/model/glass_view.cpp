// The glass view's private parts: an inner view that recomputes the look when the window's key
// state changes, a backdrop layer whose filter holds the look, and two SDF layers.
#include "platform/model/model_objects.h"
#include "platform/model/services.h"

#include <cmath>

namespace kv::model {

namespace {

// The builder, the writer and the reader of the look share this key; the value under it decides
// whether a glass counts as active.
constexpr const char* kOuterRefraction = "inputOuterRefractionAmount";

// Changes the filters in place. LayerFilters returns shared references, so the layer shows the new
// values without its list being set again.
void ApplyGlassLook(ModelLayer& backdrop, const GlassLook& look) {
    for (const auto& filter : LayerFilters(backdrop)) {
        filter->SetValue(kOuterRefraction, look.outerRefraction);
        filter->SetValue("inputBleedOpacity", look.bleedOpacity);
        filter->SetValue("inputBleedBlurRadius", look.bleedBlurRadius);
        filter->SetValue("inputShadowOpacity", look.shadowOpacity);
    }
}

// Searches the direct sublayers only and returns the first match, or null for a glass that has no
// layer or was never given its innards.
std::shared_ptr<ModelLayer> BackdropOf(View& glass) {
    auto layer = std::dynamic_pointer_cast<ModelLayer>(glass.GetLayer());
    if (!layer) return nullptr;
    for (const auto& sub : layer->sublayers) {
        if (sub->GetClass()->Name() == "CABackdropLayer") return sub;
    }
    return nullptr;
}

// A glass's private view recomputes the look from what the window and the application answer,
// through whatever getters are installed: its key focus from isKeyWindow and NSApp's isActive, the
// look from the window's active appearance where the window has that getter.
MsgValue SurfaceWindowChangedKeyState(Object& self, MsgArgs) {
    auto& surface = As<ModelView>(self);
    // The glass is found as the superview, so the surface has to be its direct subview. A surface
    // already removed does nothing.
    auto glass = surface.superview.lock();
    if (!glass) return {};
    // Counted before the window is looked up, so a recompute without a window counts as well.
    ++Counter(*glass, "lookRecomputes");
    auto window = surface.GetWindow();
    const bool keyFocus =
        window && SendBool(*window, "isKeyWindow") && SendBool(*World::Get().app, "isActive");
    surface.values["keyFocus"] = keyFocus;
    bool active = keyFocus;
    // The two answers can differ: if a replaced _hasActiveAppearance says true while isKeyWindow
    // is false, keyFocus is false but the glass gets the active look.
    if (window && window->RespondsTo("_hasActiveAppearance")) {
        active = SendBool(*window, "_hasActiveAppearance");
    }
    if (auto backdrop = BackdropOf(*glass)) {
        ApplyGlassLook(*backdrop, active ? kActiveGlassLook : kInactiveGlassLook);
    }
    return {};
}

}  // namespace

// The look getters read the filter's values, not the window's state, so they report what was last
// applied to the layer.
void InstallGlassViewClasses(World& world) {
    auto* glass = world.DefineBuiltinClass("NSGlassEffectView", "NSView");
    glass->AddMethod("_hasActiveLook", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         auto look = GlassLookOf(As<ModelView>(self));
                         return look && look->outerRefraction > 0;
                     }),
                     "B16@0:8");
    glass->AddMethod("_lookVariant", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         auto look = GlassLookOf(As<ModelView>(self));
                         // 0 stands for a look with refraction above zero; 1 covers the rest,
                         // including a glass without a backdrop.
                         return int64_t{look && look->outerRefraction > 0 ? 0 : 1};
                     }),
                     "q16@0:8");
    // A state-changing method a probe must never call.
    glass->AddMethod("updateKeyState", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         ++Counter(self, "forbiddenCalls");
                         return {};
                     }),
                     "v16@0:8");
    glass->AddMethod("_styleName",
                     MakeImp([](Object&, MsgArgs) -> MsgValue { return std::string("regular"); }),
                     "@16@0:8");

    auto* surface = world.DefineBuiltinClass(kGlassSurfaceClass, "NSView");
    surface->AddMethod("_windowChangedKeyState", MakeImp(SurfaceWindowChangedKeyState), "v16@0:8");
    // Returns what the last key state message stored, and false before the first one.
    surface->AddMethod("isKeyFocused", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                           const MsgValue* focus = Lookup(self, "keyFocus");
                           return focus != nullptr && std::get<bool>(*focus);
                       }),
                       "c16@0:8");

    world.DefineBuiltinClass("CABackdropLayer", "CALayer");
    world.DefineBuiltinClass("CASDFLayer", "CALayer");
}

// The glass classes and CAFilter must be registered first, since each part looks its class up by
// name. The result is a surface subview plus two sublayers of the glass's layer.
void BuildGlassInnards(ModelView& glass) {
    auto& world = World::Get();
    // Creates the layer that the sublayers are attached to below.
    glass.SetWantsLayer(true);
    auto surface = std::make_shared<ModelView>(world.FindClass(kGlassSurfaceClass), glass.Bounds());
    surface->SetWantsLayer(true);
    surface->SetAutoresizingMask(kWidthSizable | kHeightSizable);
    glass.AddSubview(surface, ViewPosition::kAbove, nullptr);

    auto backdrop = std::make_shared<ModelLayer>(world.FindClass("CABackdropLayer"));
    auto filter = std::make_shared<ModelFilter>(world.FindClass("CAFilter"));
    filter->values["name"] = std::string("glassBackground");
    filter->values["type"] = std::string("liquidGlass");
    // Lists the same four keys that ApplyGlassLook writes.
    filter->inputKeys = {std::string(kOuterRefraction), std::string("inputBleedOpacity"),
                         std::string("inputBleedBlurRadius"), std::string("inputShadowOpacity")};
    SetLayerFilters(*backdrop, {filter});
    // Must follow SetLayerFilters, as it writes through the layer's filter list. A new glass
    // starts active whatever the window's state, until the first key state message or
    // SetGlassLook.
    ApplyGlassLook(*backdrop, kActiveGlassLook);
    backdrop->values["groupName"] = std::string("glass");
    auto innerShape = std::make_shared<ModelLayer>(world.FindClass("CASDFLayer"));
    backdrop->sublayers.push_back(innerShape);
    innerShape->superlayer = backdrop;
    auto outerShape = std::make_shared<ModelLayer>(world.FindClass("CASDFLayer"));
    auto& root = glass.layer;
    // The backdrop goes in before the outer shape, so the outer shape lies above it; the inner
    // shape belongs to the backdrop instead.
    for (auto& layer : {backdrop, outerShape}) {
        root->sublayers.push_back(layer);
        layer->superlayer = root;
    }
}

// Reads the first filter only, while ApplyGlassLook writes each of them.
std::optional<GlassLook> GlassLookOf(View& glass) {
    auto backdrop = BackdropOf(glass);
    if (!backdrop) return std::nullopt;
    auto filters = LayerFilters(*backdrop);
    if (filters.empty()) return std::nullopt;
    auto number = [&](const char* key) {
        MsgValue v = filters.front()->Value(key);
        const double* d = std::get_if<double>(&v);
        // A missing or non-double value becomes NaN, and since NaN > 0 is false, such a glass
        // reads as inactive.
        return d ? *d : NAN;
    };
    return GlassLook{number(kOuterRefraction), number("inputBleedOpacity"),
                     number("inputBleedBlurRadius"), number("inputShadowOpacity")};
}

// Writes the look without asking the window or counting a recompute; the next key state message
// overwrites it.
void SetGlassLook(View& glass, bool active) {
    if (auto backdrop = BackdropOf(glass)) {
        ApplyGlassLook(*backdrop, active ? kActiveGlassLook : kInactiveGlassLook);
    }
}

// Reading goes through Counter, which stores a zero on the glass if nothing was counted yet.
int64_t ForbiddenCalls(View& glass) {
    return Counter(glass, "forbiddenCalls");
}

int64_t LookRecomputes(View& glass) {
    return Counter(glass, "lookRecomputes");
}

}  // namespace kv::model

// The model's objects as JavaScript values, for the test controls that read them back.
#include "binding/model_to_js.h"

#include <array>
#include <span>

namespace kv::binding {

using namespace kv::model;

// Copies the address into a Buffer of its own, which is needed because `address` is a local that
// ends with this call. The Buffer doesn't keep the object alive; AddressIn in the controls reads
// the same 8 bytes back.
Napi::Buffer<uint8_t> HandleOf(Napi::Env env, const void* p) {
    uint64_t address = AddressOf(p);
    return Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(&address), 8);
}

// The array is created at its final length and filled in order; an empty list gives an empty
// array.
Napi::Array Numbers(Napi::Env env, std::initializer_list<double> values) {
    auto array = Napi::Array::New(env, values.size());
    uint32_t i = 0;
    for (double v : values) array.Set(i++, v);
    return array;
}

// Null stands for no colour, which keeps it apart from a transparent one: that comes out as four
// numbers with an alpha of 0.
Napi::Value ColourJs(Napi::Env env, const std::optional<Color>& c) {
    if (!c) return env.Null();
    return Numbers(env, {c->r, c->g, c->b, c->a});
}

namespace {

// Tries the variant's alternatives one by one; get_if matches the exact type, so a bool isn't
// mistaken for a number. An alternative not listed here comes out as null, so a new one needs its
// own line to be visible to tests.
Napi::Value MsgJs(Napi::Env env, const MsgValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return Napi::Boolean::New(env, *b);
    if (auto* d = std::get_if<double>(&v)) return Napi::Number::New(env, *d);
    // JavaScript numbers are doubles, so integers are exact up to 2^53 and may be rounded beyond
    // it.
    if (auto* i = std::get_if<int64_t>(&v)) return Napi::Number::New(env, static_cast<double>(*i));
    if (auto* s = std::get_if<std::string>(&v)) return Napi::String::New(env, *s);
    if (auto* c = std::get_if<Color>(&v)) return ColourJs(env, *c);
    return env.Null();
}

}  // namespace

// Calls itself for the presentation layer, the mask and the sublayers. Optional parts follow two
// conventions: colours and the mask are null when absent, while `presentation` and an animation's
// `from` and `to` are left out.
Napi::Object LayerJs(Napi::Env env, const ModelLayer& layer, bool deep) {
    auto o = Napi::Object::New(env);
    const Rect& b = layer.bounds;
    o.Set("bounds", Numbers(env, {b.origin.x, b.origin.y, b.size.width, b.size.height}));
    o.Set("position", Numbers(env, {layer.position.x, layer.position.y}));
    o.Set("anchorPoint", Numbers(env, {layer.anchorPoint.x, layer.anchorPoint.y}));
    // Asked of the layer through a call, while the bounds, position and anchor point around it are
    // stored fields. Reporting both lets a test check one against the other.
    Rect f = layer.Frame();
    o.Set("frame", Numbers(env, {f.origin.x, f.origin.y, f.size.width, f.size.height}));
    o.Set("cornerRadius", layer.cornerRadius);
    o.Set("masksToBounds", layer.masksToBounds);
    o.Set("contentsScale", layer.contentsScale);
    o.Set("opacity", layer.opacity);
    o.Set("zPosition", layer.zPosition);
    o.Set("autoresizingMask", layer.autoresizingMask);
    o.Set("backgroundColor", ColourJs(env, layer.backgroundColor));
    o.Set("borderColor", ColourJs(env, layer.borderColor));
    o.Set("borderWidth", layer.borderWidth);
    o.Set("shadowColor", ColourJs(env, layer.shadowColor));
    o.Set("shadowOpacity", layer.shadowOpacity);
    o.Set("shadowRadius", layer.shadowRadius);
    o.Set("shadowOffset", Numbers(env, {layer.shadowOffset.width, layer.shadowOffset.height}));
    auto nullActions = Napi::Array::New(env);
    for (const auto& key : layer.nullActions) nullActions.Set(nullActions.Length(), key);
    o.Set("nullActions", nullActions);
    auto animations = Napi::Array::New(env);
    for (const auto& e : layer.animations) {
        auto a = Napi::Object::New(env);
        a.Set("key", e.key);
        a.Set("keyPath", e.animation->keyPath);
        a.Set("start", e.start);
        a.Set("duration", e.animation->duration);
        // True for both modes that show the first value before the animation starts; a
        // forward-only fill gives false.
        a.Set("fillBackwards", e.animation->fillMode == FillMode::kBackwards ||
                                   e.animation->fillMode == FillMode::kBoth);
        auto t = e.animation->timing;
        a.Set("timing", Numbers(env, {t.c1x, t.c1y, t.c2x, t.c2y}));
        // The entry holds a base-class pointer, so the kind is found by casting. An animation that
        // is neither basic nor keyframe is reported with the common fields alone.
        if (auto* basic = dynamic_cast<const BasicAnimation*>(e.animation.get())) {
            // Reports the first component alone: a size of {100, 50} comes out as 100. An empty
            // list gives 0, and an unset value leaves the key out.
            if (basic->from) a.Set("from", basic->from->empty() ? 0.0 : basic->from->front());
            if (basic->to) a.Set("to", basic->to->empty() ? 0.0 : basic->to->front());
        }
        if (auto* keyframes = dynamic_cast<const KeyframeAnimation*>(e.animation.get())) {
            a.Set("keyframes", KeyframesJs(env, *keyframes));
        }
        animations.Set(animations.Length(), a);
    }
    o.Set("animations", animations);
    o.Set("implicitAnimations", layer.implicitAnimations);
    if (auto p = layer.PresentationLayer()) {
        auto& shown = static_cast<ModelLayer&>(*p);
        // Passed as shallow, so the presentation shows this layer's own values without its mask
        // and sublayers. Those carry their own presentation where the deep walk reaches them.
        o.Set("presentation", LayerJs(env, shown, false));
    }
    if (deep) {
        o.Set("mask", layer.mask ? Napi::Value(LayerJs(env, *layer.mask)) : env.Null());
        auto subs = Napi::Array::New(env);
        // `deep` defaults to true, so the recursion covers the whole tree below the layer.
        for (const auto& s : layer.sublayers) subs.Set(subs.Length(), LayerJs(env, *s));
        o.Set("sublayers", subs);
    }
    return o;
}

// Builds a full snapshot by recursion through the subviews, in the order the view holds them. The
// handle included for each view lets a test pass a nested view straight to another control.
Napi::Object ViewJs(Napi::Env env, const ModelView& view) {
    auto o = Napi::Object::New(env);
    o.Set("handle", HandleOf(env, &view));
    o.Set("className", view.GetClass()->Name());
    const Rect& f = view.frame;
    o.Set("frame", Numbers(env, {f.origin.x, f.origin.y, f.size.width, f.size.height}));
    o.Set("autoresizingMask", view.autoresizingMask);
    o.Set("appearance", view.appearance);
    // These three keys exist for visual effect views alone; on other views JavaScript reads
    // undefined.
    if (view.IsVisualEffect()) {
        o.Set("material", static_cast<double>(view.material));
        o.Set("state", static_cast<double>(view.state));
        o.Set("blendingMode", static_cast<double>(view.blendingMode));
    }
    auto values = Napi::Object::New(env);
    for (const auto& [k, v] : view.values) values.Set(k, MsgJs(env, v));
    o.Set("values", values);
    o.Set("layer", view.layer ? Napi::Value(LayerJs(env, *view.layer)) : env.Null());
    auto subs = Napi::Array::New(env);
    for (const auto& s : view.subviews) subs.Set(subs.Length(), ViewJs(env, *s));
    o.Set("subviews", subs);
    return o;
}

Napi::Object RectJs(Napi::Env env, const ScreenRect& r) {
    auto o = Napi::Object::New(env);
    o.Set("x", r.x);
    o.Set("y", r.y);
    o.Set("w", r.w);
    o.Set("h", r.h);
    return o;
}

Napi::Object KeyframesJs(Napi::Env env, const platform::KeyframeAnimation& animation) {
    // Taking a span lets one helper serve both the stored lists and the temporary array of control
    // points below. The numbers are copied before the call ends, so the temporary may go.
    auto numbers = [&](std::span<const double> list) {
        auto a = Napi::Array::New(env, list.size());
        for (uint32_t i = 0; i < list.size(); ++i) a.Set(i, list[i]);
        return a;
    };
    auto o = Napi::Object::New(env);
    auto values = Napi::Array::New(env, animation.values.size());
    // Each list in this object is written at its own length, with no padding or trimming, so a
    // mismatch between values, times and curves stays visible to the test.
    for (uint32_t i = 0; i < animation.values.size(); ++i)
        values.Set(i, numbers(animation.values[i]));
    o.Set("values", values);
    o.Set("keyTimes", numbers(animation.keyTimes));
    auto curves = Napi::Array::New(env, animation.timingFunctions.size());
    for (uint32_t i = 0; i < animation.timingFunctions.size(); ++i) {
        const auto& t = animation.timingFunctions[i];
        curves.Set(i, numbers(std::array{t.c1x, t.c1y, t.c2x, t.c2y}));
    }
    o.Set("timingFunctions", curves);
    // Each element is cast to bool so that JavaScript sees true or false and not a number.
    auto linear = Napi::Array::New(env, animation.namedLinear.size());
    for (uint32_t i = 0; i < animation.namedLinear.size(); ++i)
        linear.Set(i, static_cast<bool>(animation.namedLinear[i]));
    o.Set("namedLinear", linear);
    o.Set("calculationMode", animation.calculationMode);
    o.Set("removedOnCompletion", animation.removedOnCompletion);
    return o;
}

}  // namespace kv::binding

// Test controls over the model window system: make windows and views, change them behind the
// addon's back, make operations raise, move the clock, read views and layers back.
#include <cstring>

#include "binding/glass_controls.h"
#include "binding/model_controls.h"
#include "core/backdrop.h"
#include "core/module.h"
#include "platform/glass.h"
#include "platform/model/model.h"

namespace kv::binding {

using namespace kv::model;

namespace {

uint64_t AddressIn(const Napi::Value& value) {
    if (!value.IsBuffer()) throw Napi::TypeError::New(value.Env(), "handle Buffer expected");
    auto buffer = value.As<Napi::Buffer<uint8_t>>();
    uint64_t address = 0;
    if (buffer.Length() >= 8) std::memcpy(&address, buffer.Data(), 8);
    return address;
}

Napi::Buffer<uint8_t> HandleOf(Napi::Env env, const void* p) {
    uint64_t address = AddressOf(p);
    return Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(&address), 8);
}

}  // namespace

std::shared_ptr<ModelView> ViewIn(const Napi::Value& value) {
    auto view = LiveViewAt(AddressIn(value));
    if (!view) throw Napi::Error::New(value.Env(), "not a live view");
    return std::static_pointer_cast<ModelView>(view);
}

std::shared_ptr<ModelWindow> WindowIn(const Napi::Value& value) {
    uint64_t address = AddressIn(value);
    for (auto& w : World::Get().windows) {
        if (AddressOf(w.get()) == address) return w;
    }
    throw Napi::Error::New(value.Env(), "not an open window");
}

namespace {

double Num(const Napi::CallbackInfo& info, size_t i, double fallback) {
    return i < info.Length() && info[i].IsNumber() ? info[i].As<Napi::Number>().DoubleValue()
                                                   : fallback;
}

Napi::Array Numbers(Napi::Env env, std::initializer_list<double> values) {
    auto array = Napi::Array::New(env, values.size());
    uint32_t i = 0;
    for (double v : values) array.Set(i++, v);
    return array;
}

Napi::Value ColourJs(Napi::Env env, const std::optional<Color>& c) {
    if (!c) return env.Null();
    return Numbers(env, {c->r, c->g, c->b, c->a});
}

Napi::Value MsgJs(Napi::Env env, const MsgValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return Napi::Boolean::New(env, *b);
    if (auto* d = std::get_if<double>(&v)) return Napi::Number::New(env, *d);
    if (auto* i = std::get_if<int64_t>(&v)) return Napi::Number::New(env, static_cast<double>(*i));
    if (auto* s = std::get_if<std::string>(&v)) return Napi::String::New(env, *s);
    if (auto* c = std::get_if<Color>(&v)) return ColourJs(env, *c);
    return env.Null();
}

Napi::Object LayerJs(Napi::Env env, const ModelLayer& layer, bool deep = true) {
    auto o = Napi::Object::New(env);
    const Rect& b = layer.bounds;
    o.Set("bounds", Numbers(env, {b.origin.x, b.origin.y, b.size.width, b.size.height}));
    o.Set("position", Numbers(env, {layer.position.x, layer.position.y}));
    o.Set("anchorPoint", Numbers(env, {layer.anchorPoint.x, layer.anchorPoint.y}));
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
        a.Set("fillBackwards", e.animation->fillMode == FillMode::kBackwards ||
                                   e.animation->fillMode == FillMode::kBoth);
        auto t = e.animation->timing;
        a.Set("timing", Numbers(env, {t.c1x, t.c1y, t.c2x, t.c2y}));
        if (auto* basic = dynamic_cast<const BasicAnimation*>(e.animation.get())) {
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
        o.Set("presentation", LayerJs(env, shown, false));
    }
    if (deep) {
        o.Set("mask", layer.mask ? Napi::Value(LayerJs(env, *layer.mask)) : env.Null());
        auto subs = Napi::Array::New(env);
        for (const auto& s : layer.sublayers) subs.Set(subs.Length(), LayerJs(env, *s));
        o.Set("sublayers", subs);
    }
    return o;
}

Napi::Object ViewJs(Napi::Env env, const ModelView& view) {
    auto o = Napi::Object::New(env);
    o.Set("handle", HandleOf(env, &view));
    o.Set("className", view.GetClass()->Name());
    const Rect& f = view.frame;
    o.Set("frame", Numbers(env, {f.origin.x, f.origin.y, f.size.width, f.size.height}));
    o.Set("autoresizingMask", view.autoresizingMask);
    o.Set("appearance", view.appearance);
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

// Views made by createView, held outside any window until reset.
std::vector<std::shared_ptr<ModelView>> g_looseViews;

void Define(Napi::Env env, Napi::Object target, const char* name,
            std::function<Napi::Value(const Napi::CallbackInfo&)> fn) {
    target.Set(name, Napi::Function::New(
                         env,
                         [fn = std::move(fn)](const Napi::CallbackInfo& info) {
                             return RunControl(info, fn);
                         },
                         name));
}

}  // namespace

Napi::Value RunControl(const Napi::CallbackInfo& info,
                       const std::function<Napi::Value(const Napi::CallbackInfo&)>& control) {
    if (!platform::IsMainThread()) {
        throw Napi::Error::New(info.Env(), "model controls run on the main thread only");
    }
    try {
        return control(info);
    } catch (const platform::PlatformException& e) {
        throw Napi::Error::New(info.Env(), ExceptionText(GuardMode::kAll, e));
    }
}

void AddModelControls(Napi::Env env, Napi::Object exports) {
    auto m = Napi::Object::New(env);
    // An empty native call: the floor that the benchmark compares the exports with.
    m.Set("noop", Napi::Function::New(
                      env, [](const Napi::CallbackInfo& info) { return info.Env().Undefined(); }));
    Define(env, m, "reset", [](const Napi::CallbackInfo& info) {
        kv::g_backdrops.clear();
        g_looseViews.clear();
        ResetLookRecords();
        World::Get().Reset();
        return info.Env().Undefined();
    });
    // createWindow(width, height, scale) -> { window, content } handles
    Define(env, m, "createWindow", [](const Napi::CallbackInfo& info) {
        auto window = World::Get().CreateWindow({Num(info, 0, 800), Num(info, 1, 600)},
                                                Num(info, 2, 2), Num(info, 3, 28));
        auto o = Napi::Object::New(info.Env());
        o.Set("window", HandleOf(info.Env(), window.get()));
        o.Set("content", HandleOf(info.Env(), window->contentView.get()));
        return o;
    });
    Define(env, m, "addWebContent", [](const Napi::CallbackInfo& info) -> Napi::Value {
        return HandleOf(info.Env(), World::Get().AddWebContent(WindowIn(info[0])).get());
    });
    // A view of the given class that is in no window.
    Define(env, m, "createView", [](const Napi::CallbackInfo& info) -> Napi::Value {
        auto* world = &World::Get();
        std::string name = info[0].As<Napi::String>().Utf8Value();
        auto view = std::static_pointer_cast<ModelView>(
            CreateView(world->FindClass(name), {{0, 0}, {Num(info, 1, 100), Num(info, 2, 100)}}));
        g_looseViews.push_back(view);
        return HandleOf(info.Env(), view.get());
    });
    Define(env, m, "resize", [](const Napi::CallbackInfo& info) {
        World::Get().ResizeContent(WindowIn(info[0]), {Num(info, 1, 0), Num(info, 2, 0)});
        return info.Env().Undefined();
    });
    Define(env, m, "setScale", [](const Napi::CallbackInfo& info) {
        WindowIn(info[0])->backingScale = Num(info, 1, 1);
        return info.Env().Undefined();
    });
    Define(env, m, "removeView", [](const Napi::CallbackInfo& info) {
        ViewIn(info[0])->RemoveFromSuperview();
        return info.Env().Undefined();
    });
    // Moves a view to the back of its superview's subviews.
    Define(env, m, "sendToBack", [](const Napi::CallbackInfo& info) {
        auto view = ViewIn(info[0]);
        if (auto parent = view->superview.lock()) {
            parent->AddSubview(view, ViewPosition::kBelow, nullptr);
        }
        return info.Env().Undefined();
    });
    Define(env, m, "setFrame", [](const Napi::CallbackInfo& info) {
        auto view = ViewIn(info[0]);
        view->SetFrame({{Num(info, 1, 0), Num(info, 2, 0)}, {Num(info, 3, 0), Num(info, 4, 0)}});
        return info.Env().Undefined();
    });
    // Takes the mask off a view's layer behind the addon's back.
    Define(env, m, "clearLayerMask", [](const Napi::CallbackInfo& info) {
        if (auto layer = ViewIn(info[0])->layer) layer->SetMask(nullptr);
        return info.Env().Undefined();
    });
    Define(env, m, "setViewState", [](const Napi::CallbackInfo& info) {
        ViewIn(info[0])->state = static_cast<int64_t>(Num(info, 1, 0));
        return info.Env().Undefined();
    });
    Define(env, m, "closeWindow", [](const Napi::CallbackInfo& info) {
        World::Get().CloseWindow(WindowIn(info[0]));
        return info.Env().Undefined();
    });
    // raise(operation, name, reason | null, times = 1)
    Define(env, m, "raise", [](const Napi::CallbackInfo& info) {
        std::optional<std::string> reason;
        if (info.Length() > 2 && info[2].IsString())
            reason = info[2].As<Napi::String>().Utf8Value();
        World::Get().RaiseOn(info[0].As<Napi::String>().Utf8Value(),
                             info[1].As<Napi::String>().Utf8Value(), reason,
                             static_cast<int>(Num(info, 3, 1)));
        return info.Env().Undefined();
    });
    Define(env, m, "advance", [](const Napi::CallbackInfo& info) {
        World::Get().Advance(Num(info, 0, 0));
        return info.Env().Undefined();
    });
    Define(env, m, "render", [](const Napi::CallbackInfo& info) {
        World::Get().Render();
        return info.Env().Undefined();
    });
    Define(env, m, "now", [](const Napi::CallbackInfo& info) -> Napi::Value {
        return Napi::Number::New(info.Env(), World::Get().clock.Now());
    });
    Define(env, m, "setOs", [](const Napi::CallbackInfo& info) {
        std::optional<int64_t> major;
        if (info.Length() > 0 && info[0].IsNumber()) {
            major = info[0].As<Napi::Number>().Int64Value();
        }
        World::Get().SetOperatingSystem(major);
        return info.Env().Undefined();
    });
    Define(env, m, "setAccessibility", [](const Napi::CallbackInfo& info) {
        auto o = info[0].As<Napi::Object>();
        World::Get().SetAccessibility(o.Get("reduceTransparency").ToBoolean(),
                                      o.Get("reduceMotion").ToBoolean());
        return info.Env().Undefined();
    });
    Define(env, m, "view", [](const Napi::CallbackInfo& info) -> Napi::Value {
        return ViewJs(info.Env(), *ViewIn(info[0]));
    });
    Define(env, m, "window", [](const Napi::CallbackInfo& info) -> Napi::Value {
        auto w = WindowIn(info[0]);
        auto o = Napi::Object::New(info.Env());
        o.Set("content", w->contentView ? Napi::Value(ViewJs(info.Env(), *w->contentView))
                                        : info.Env().Null());
        o.Set("appActive", World::Get().app->active);
        o.Set("appDeactivations", World::Get().app->deactivations);
        return o;
    });
    // The class name of the view a click at (x, y) of the content (bottom-left origin) reaches.
    Define(env, m, "hitTest", [](const Napi::CallbackInfo& info) -> Napi::Value {
        auto hit = World::Get().HitTest(WindowIn(info[0]), {Num(info, 1, 0), Num(info, 2, 0)});
        if (!hit) return info.Env().Null();
        return Napi::String::New(info.Env(), hit->GetClass()->Name());
    });
    Define(env, m, "openTransactions", [](const Napi::CallbackInfo& info) -> Napi::Value {
        return Napi::Number::New(info.Env(), World::Get().openTransactions);
    });
    AddGlassControls(env, m);
    exports.Set("__model", m);
}

}  // namespace kv::binding

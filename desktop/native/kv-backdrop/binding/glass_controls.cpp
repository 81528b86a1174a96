/*
 * Builds the table of named JavaScript functions that drive and inspect the modelled platform.
 * AddGlassControls walks the table and wraps each entry so that a call passes through RunControl
 * before it reaches the entry's own function. Setters write straight into a window, a view or the
 * shared Services() state and return undefined; readers copy records into fresh arrays and
 * objects, so a script can change what it gets without touching the model. KeyframesJs does the
 * same copying for one animation, and ResetLookRecords clears the look state kept outside the
 * table.
 */
#include "binding/glass_controls.h"

#include <array>
#include <span>

#include "binding/main_queue_pump.h"
#include "binding/model_controls.h"
#include "core/look_pin.h"
#include "core/look_pinning.h"
#include "platform/model/glass_world.h"
#include "platform/model/log_sink.h"
#include "platform/model/window_list_image.h"

namespace kv::binding {

namespace {

using namespace kv::model;

// Nothing is converted: the string "5", null or a missing key gives the fallback, while NaN is a
// number and passes through.
double Number(const Napi::Object& o, const char* key, double fallback) {
    Napi::Value v = o.Get(key);
    return v.IsNumber() ? v.As<Napi::Number>().DoubleValue() : fallback;
}

// Only a real boolean counts, so 0 or "false" gives the fallback. This is stricter than the
// positional arguments below, which go through ToBoolean and accept any truthy value.
bool Flag(const Napi::Object& o, const char* key, bool fallback) {
    Napi::Value v = o.Get(key);
    return v.IsBoolean() ? v.As<Napi::Boolean>().Value() : fallback;
}

// A missing key, a non-string and an empty string all come back as the empty string, so the caller
// cannot tell them apart.
std::string Text(const Napi::Object& o, const char* key) {
    Napi::Value v = o.Get(key);
    return v.IsString() ? v.As<Napi::String>().Utf8Value() : std::string();
}

// No colour becomes null, which keeps it distinct from transparent black, [0, 0, 0, 0]. Otherwise
// the order is r, g, b, a.
Napi::Value Colour(Napi::Env env, const std::optional<Color>& c) {
    if (!c) return env.Null();
    auto a = Napi::Array::New(env, 4);
    a.Set(0u, c->r);
    a.Set(1u, c->g);
    a.Set(2u, c->b);
    a.Set(3u, c->a);
    return a;
}

Napi::Object RectJs(Napi::Env env, const ScreenRect& r) {
    auto o = Napi::Object::New(env);
    o.Set("x", r.x);
    o.Set("y", r.y);
    o.Set("w", r.w);
    o.Set("h", r.h);
    return o;
}

using Control = Napi::Value (*)(const Napi::CallbackInfo&);

// The function is a plain pointer, so the lambdas in the table cannot capture anything; they reach
// their state through their arguments and the shared services.
struct Entry {
    const char* name;
    Control fn;
};

// Each name becomes a property of the model object, so it must be unique here: a second entry with
// the same name would replace the first.
const Entry kControls[] = {
    // setKey(window, key): the window becomes or stops being the key window.
    {"setKey",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // An omitted second argument reads as undefined and therefore as false, so setKey(window)
         // takes the key state away.
         SetWindowKey(WindowIn(info[0]), info[1].ToBoolean());
         return info.Env().Undefined();
     }},
    {"setAppActive",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         SetApplicationActive(info[0].ToBoolean());
         return info.Env().Undefined();
     }},
    {"endLiveResize",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         EndLiveResize(WindowIn(info[0]));
         return info.Env().Undefined();
     }},
    // The minimise button: miniaturize: through whatever implementation is installed.
    {"minimize",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The selector takes one argument, the sender, and a default-constructed reference fills
         // that place.
         WindowIn(info[0])->Send("miniaturize:", {ObjectRef{}});
         return info.Env().Undefined();
     }},
    {"deminiaturize",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         Deminiaturize(WindowIn(info[0]));
         return info.Env().Undefined();
     }},
    {"isMiniaturized",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         return Napi::Boolean::New(info.Env(), Miniaturized(*WindowIn(info[0])));
     }},
    {"windowBackground",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         return Colour(info.Env(), platform::WindowBackgroundColor(*WindowIn(info[0])));
     }},
    // setWindowFrame(window, x, y, w, h): global, bottom-left origin.
    {"setWindowFrame",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto w = WindowIn(info[0]);
         // Origin and size are replaced together: (w, 10, 20, 300, 200) puts the origin at 10, 20
         // with a size of 300 by 200. All four numbers are needed, because an omitted one converts
         // to NaN.
         w->frame = {{info[1].ToNumber().DoubleValue(), info[2].ToNumber().DoubleValue()},
                     {info[3].ToNumber().DoubleValue(), info[4].ToNumber().DoubleValue()}};
         return info.Env().Undefined();
     }},
    // addScreen(x, y, w, h, scale) -> display identifier.
    {"addScreen",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         const uint32_t id = Services().screens.Add(
             {info[0].ToNumber().DoubleValue(), info[1].ToNumber().DoubleValue(),
              info[2].ToNumber().DoubleValue(), info[3].ToNumber().DoubleValue()},
             info[4].ToNumber().DoubleValue());
         return Napi::Number::New(info.Env(), id);
     }},
    {"setOsMinor",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The conversion drops a fraction, so 4.7 gives 4, and NaN from an omitted argument gives
         // 0.
         Services().osMinor = info[0].ToNumber().Int64Value();
         return info.Env().Undefined();
     }},
    // setCapture({contentDelayMs, screenshotDelayMs, contentError, screenshotError, yieldsImage})
    {"setCapture",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // This is a cast and not a conversion, so the caller has to pass an object, if only an
         // empty one.
         auto o = info[0].As<Napi::Object>();
         ScreenCapture::Behaviour b;
         // The record starts fresh on each call and its own defaults serve as fallbacks. An option
         // left out therefore returns to its default instead of keeping what an earlier setCapture
         // gave it.
         b.contentDelayMs = Number(o, "contentDelayMs", b.contentDelayMs);
         b.screenshotDelayMs = Number(o, "screenshotDelayMs", b.screenshotDelayMs);
         b.contentError = Text(o, "contentError");
         b.screenshotError = Text(o, "screenshotError");
         b.yieldsImage = Flag(o, "yieldsImage", true);
         Services().capture.SetBehaviour(b);
         return info.Env().Undefined();
     }},
    // setWindowList({present, yieldsNothing, zeroWidth}); absence counts before the first look-up.
    {"setWindowList",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto o = info[0].As<Napi::Object>();
         WindowListBehaviour b;
         // As with setCapture, the whole behaviour is replaced: setWindowList({}) brings back a
         // present function that yields an image of non-zero width.
         b.present = Flag(o, "present", true);
         b.yieldsNothing = Flag(o, "yieldsNothing", false);
         b.zeroWidth = Flag(o, "zeroWidth", false);
         SetWindowListBehaviour(b);
         return info.Env().Undefined();
     }},
    {"screenshots",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         for (const auto& r : Services().capture.Screenshots()) {
             auto o = Napi::Object::New(info.Env());
             o.Set("displayId", r.displayId);
             o.Set("sourceRect", RectJs(info.Env(), r.sourceRect));
             o.Set("width", static_cast<double>(r.width));
             o.Set("height", static_cast<double>(r.height));
             o.Set("showsCursor", r.showsCursor);
             // The length is the next free index, so this appends: the first record lands at 0,
             // the second at 1. The other list builders here rely on the same step.
             list.Set(list.Length(), o);
         }
         return list;
     }},
    {"windowListCalls",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         for (const auto& c : WindowListCalls()) {
             auto o = Napi::Object::New(info.Env());
             o.Set("rect", RectJs(info.Env(), c.rect));
             o.Set("listOptions", c.listOptions);
             o.Set("imageOptions", c.imageOptions);
             list.Set(list.Length(), o);
         }
         return list;
     }},
    {"logLines",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         for (const auto& line : LoggedLines()) list.Set(list.Length(), line);
         return list;
     }},
    // What the dock showed at each minimise.
    {"dockSnapshots",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         for (const auto& s : Services().dockSnapshots) {
             auto o = Napi::Object::New(info.Env());
             o.Set("topSubviewClass", s.topSubviewClass);
             o.Set("pictureSource", s.pictureSource);
             o.Set("background", Colour(info.Env(), s.background));
             o.Set("glassHidden", s.glassHidden);
             list.Set(list.Length(), o);
         }
         return list;
     }},
    {"fades",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         for (const auto& f : Services().fades) {
             auto o = Napi::Object::New(info.Env());
             // The record holds the view weakly and does not keep it alive. Once the view is gone
             // the class name is reported as empty, while the numbers of the fade are still there.
             auto view = f.view.lock();
             o.Set("className", view ? view->GetClass()->Name() : std::string());
             o.Set("from", f.from);
             o.Set("to", f.to);
             o.Set("duration", f.duration);
             // Without a timing curve the property is left out altogether, so a script sees
             // undefined and not null. With one, the order is first control point x, y, then
             // second control point x, y.
             if (f.timing) {
                 auto t = Napi::Array::New(info.Env(), 4);
                 t.Set(0u, f.timing->c1x);
                 t.Set(1u, f.timing->c1y);
                 t.Set(2u, f.timing->c2x);
                 t.Set(3u, f.timing->c2y);
                 o.Set("timing", t);
             }
             list.Set(list.Length(), o);
         }
         return list;
     }},
    // glassState(glassView) -> { look, hidden, alpha, forbiddenCalls, lookRecomputes }
    {"glassState",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto view = ViewIn(info[0]);
         auto o = Napi::Object::New(info.Env());
         // The look property exists only when the view yields a look; a script must check for it
         // before reading the four inputs.
         if (auto look = GlassLookOf(*view)) {
             auto l = Napi::Object::New(info.Env());
             l.Set("inputOuterRefractionAmount", look->outerRefraction);
             l.Set("inputBleedOpacity", look->bleedOpacity);
             l.Set("inputBleedBlurRadius", look->bleedBlurRadius);
             l.Set("inputShadowOpacity", look->shadowOpacity);
             o.Set("look", l);
         }
         // Collects the opacity of each matching layer under the view, returned as sdfOpacities. A
         // view without a layer gives an empty array.
         auto sdf = Napi::Array::New(info.Env());
         std::vector<std::shared_ptr<ModelLayer>> stack;
         if (view->layer) stack.push_back(view->layer);
         while (!stack.empty()) {
             auto layer = stack.back();
             stack.pop_back();
             // The class name must match exactly, so a subclass with its own name is passed over.
             // The walk goes on into the sublayers either way.
             if (layer->GetClass()->Name() == "CASDFLayer") sdf.Set(sdf.Length(), layer->opacity);
             // Sublayers are pushed in reverse so that the first one is popped next. For a root
             // with A and B the stack holds B, A, and A's whole subtree is reported before B.
             stack.insert(stack.end(), layer->sublayers.rbegin(), layer->sublayers.rend());
         }
         o.Set("sdfOpacities", sdf);
         o.Set("hidden", view->hidden);
         o.Set("alpha", platform::ViewAlpha(*view));
         o.Set("forbiddenCalls", static_cast<double>(ForbiddenCalls(*view)));
         o.Set("lookRecomputes", static_cast<double>(LookRecomputes(*view)));
         return o;
     }},
    // setGlassLook(glassView, active): the platform redraws the glass in one look on its own.
    {"setGlassLook",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         SetGlassLook(*ViewIn(info[0]), info[1].ToBoolean());
         return info.Env().Undefined();
     }},
    // realTime(on): the model clock follows the wall clock and queued work runs from Node's loop.
    {"realTime",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Switching also clears the recorded wakes and runs the pump once, so after
         // realTime(true) the first wake in timing() is that run, with armedFor null. Nothing
         // happens when no pump has been started.
         SetMainQueueRealTime(info.Env(), info[0].ToBoolean());
         return info.Env().Undefined();
     }},
    // timing(): queued work as it ran ({due, ran}) and the pump's runs in real time ({at,
    // armedFor}), the latest of each, in ms on the model clock.
    {"timing",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         Napi::Env env = info.Env();
         auto ran = Napi::Array::New(env);
         for (const auto& r : Services().ranWork) {
             auto o = Napi::Object::New(env);
             o.Set("due", r.due);
             o.Set("ran", r.ran);
             ran.Set(ran.Length(), o);
         }
         auto wakes = Napi::Array::New(env);
         for (const auto& w : PumpWakes()) {
             auto o = Napi::Object::New(env);
             o.Set("at", w.at);
             // A run caused by a wake and not by a timer has no armed time and reports null. The
             // explicit Napi::Value gives both branches one common type.
             o.Set("armedFor",
                   w.armedFor ? Napi::Value(Napi::Number::New(env, *w.armedFor)) : env.Null());
             wakes.Set(wakes.Length(), o);
         }
         auto o = Napi::Object::New(env);
         o.Set("ran", ran);
         o.Set("wakes", wakes);
         return o;
     }},
    {"pendingWork",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Adds the two sources, so two queued items and one capture give 3. The display's next
         // due time, for which the pump also arms its timer, is not counted.
         return Napi::Number::New(info.Env(), static_cast<double>(Services().queue.Pending() +
                                                                  Services().capture.Pending()));
     }},
};

}  // namespace

// The wrapper copies the function pointer, so it does not depend on the loop variable after the
// loop ends. The entry's name serves as both the property and the function's own name.
void AddGlassControls(Napi::Env env, Napi::Object model) {
    for (const auto& c : kControls) {
        model.Set(c.name, Napi::Function::New(
                              env,
                              [fn = c.fn](const Napi::CallbackInfo& info) {
                                  return RunControl(info, fn);
                              },
                              c.name));
    }
}

Napi::Object KeyframesJs(Napi::Env env, const platform::KeyframeAnimation& animation) {
    // The span only borrows its numbers, but they are copied before the lambda returns, so the
    // temporary array passed for each timing curve lives long enough.
    auto numbers = [&](std::span<const double> list) {
        auto a = Napi::Array::New(env, list.size());
        for (uint32_t i = 0; i < list.size(); ++i) a.Set(i, list[i]);
        return a;
    };
    auto o = Napi::Object::New(env);
    auto values = Napi::Array::New(env, animation.values.size());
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
    auto linear = Napi::Array::New(env, animation.namedLinear.size());
    // The cast yields a plain bool, so the script gets true or false whatever type the list stores
    // its elements as.
    for (uint32_t i = 0; i < animation.namedLinear.size(); ++i)
        linear.Set(i, static_cast<bool>(animation.namedLinear[i]));
    o.Set("namedLinear", linear);
    o.Set("calculationMode", animation.calculationMode);
    o.Set("removedOnCompletion", animation.removedOnCompletion);
    return o;
}

// Both records live outside any single call, so they are dropped together; leaving either would
// let the next test see the look state of the one before.
void ResetLookRecords() {
    LookPins().Clear();
    g_lastRecipe.reset();
}

}  // namespace kv::binding

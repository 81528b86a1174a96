// Test controls over the model window system (the test build's `__model`): make windows and views,
// change them behind the addon's back, make operations raise, move the clock, drive focus,
// minimising, displays and screen capture, and read it all back.
#include "binding/model_controls.h"

#include <cstring>

#include "binding/main_queue_pump.h"
#include "binding/model_to_js.h"
#include "core/active_look.h"
#include "core/backdrop.h"
#include "core/look_pin_record.h"
#include "core/window_export.h"
#include "platform/model/log_sink.h"
#include "platform/model/model.h"
#include "platform/model/services.h"
#include "platform/model/window_list_image.h"
#include "platform/services.h"

namespace kv::binding {

using namespace kv::model;

namespace {

// Reads back what HandleOf writes: an object's address as 8 bytes in native byte order. A value
// that isn't a Buffer throws a TypeError. A Buffer shorter than 8 bytes gives 0, so the caller's
// look-up reports it, and bytes past the eighth are ignored.
uint64_t AddressIn(const Napi::Value& value) {
    if (!value.IsBuffer()) throw Napi::TypeError::New(value.Env(), "handle Buffer expected");
    auto buffer = value.As<Napi::Buffer<uint8_t>>();
    uint64_t address = 0;
    // Copied rather than read through a cast pointer, since a Buffer's data need not be aligned
    // for a 64-bit load.
    if (buffer.Length() >= 8) std::memcpy(&address, buffer.Data(), 8);
    return address;
}

// The model objects a handle Buffer names; a JavaScript error when it names none.
std::shared_ptr<ModelView> ViewIn(const Napi::Value& value) {
    // The number is looked up among the live views and not cast to a pointer, so a handle kept
    // after its view has died ends in a JavaScript error and not in a read of freed memory.
    auto view = LiveViewAt(AddressIn(value));
    if (!view) throw Napi::Error::New(value.Env(), "not a live view");
    return std::static_pointer_cast<ModelView>(view);
}

// Finds the window by comparing addresses with those the world lists, without dereferencing the
// number from JavaScript. The returned shared_ptr keeps the window alive for the rest of the
// control, even when the control itself closes it.
std::shared_ptr<ModelWindow> WindowIn(const Napi::Value& value) {
    uint64_t address = AddressIn(value);
    for (auto& w : World::Get().windows) {
        if (AddressOf(w.get()) == address) return w;
    }
    throw Napi::Error::New(value.Env(), "not an open window");
}

// Reads a positional argument. A missing one, or one that isn't a number, gives the fallback
// without coercion, so the string "5" counts as absent. NaN is a number in JavaScript and passes
// through.
double Num(const Napi::CallbackInfo& info, size_t i, double fallback) {
    return i < info.Length() && info[i].IsNumber() ? info[i].As<Napi::Number>().DoubleValue()
                                                   : fallback;
}

// The same rule for a property of an options object: a missing key reads as undefined and so takes
// the fallback.
double Number(const Napi::Object& o, const char* key, double fallback) {
    Napi::Value v = o.Get(key);
    return v.IsNumber() ? v.As<Napi::Number>().DoubleValue() : fallback;
}

// Accepts real booleans and nothing truthy: 0, null or "false" give the fallback. Controls that
// call ToBoolean behave differently, as there "false" counts as true.
bool Flag(const Napi::Object& o, const char* key, bool fallback) {
    Napi::Value v = o.Get(key);
    return v.IsBoolean() ? v.As<Napi::Boolean>().Value() : fallback;
}

// A missing or non-string property becomes an empty string, so the caller can't tell it from an
// empty string that was passed.
std::string Text(const Napi::Object& o, const char* key) {
    Napi::Value v = o.Get(key);
    return v.IsString() ? v.As<Napi::String>().Utf8Value() : std::string();
}

// Views made by createView, held outside any window until reset.
std::vector<std::shared_ptr<ModelView>> g_looseViews;

using Control = Napi::Value (*)(const Napi::CallbackInfo&);

// One row of the table below. The handlers are lambdas without captures, which is what lets them
// convert to a plain function pointer; what they need to remember lives in the world, the services
// or g_looseViews.
struct Entry {
    const char* name;
    Control fn;
};

// AddModelControls makes one JavaScript function per row, under the row's name, so a new control
// needs a row here and nothing else. Handlers may throw freely: RunControl turns platform
// exceptions into JavaScript errors, and argument errors are thrown as such already.
const Entry kControls[] = {
    {"reset",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The backdrops and loose views go before the world is reset, so whatever their
         // destruction touches still finds the world they were made in. The pins and the last
         // recipe are process-wide too and would otherwise leak from one test into the next.
         kv::g_backdrops.clear();
         g_looseViews.clear();
         LookPins().Clear();
         g_lastRecipe.reset();
         World::Get().Reset();
         return info.Env().Undefined();
     }},
    // createWindow(width, height, scale) -> { window, content } handles
    {"createWindow",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Takes a fourth argument beyond the three named above, 28 when left out, which is handed
         // on after the scale. With no arguments at all the window is 800 by 600 at scale 2.
         auto window = World::Get().CreateWindow({Num(info, 0, 800), Num(info, 1, 600)},
                                                 Num(info, 2, 2), Num(info, 3, 28));
         // Both handles are bare addresses and own nothing. They stop resolving once the window is
         // closed or the view is gone.
         auto o = Napi::Object::New(info.Env());
         o.Set("window", HandleOf(info.Env(), window.get()));
         o.Set("content", HandleOf(info.Env(), window->contentView.get()));
         return o;
     }},
    {"addWebContent",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         return HandleOf(info.Env(), World::Get().AddWebContent(WindowIn(info[0])).get());
     }},
    // A view of the given class that is in no window.
    {"createView",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The class is looked up by name in the model. The name is required, while the size falls
         // back to 100 by 100 and the origin is fixed at 0,0.
         auto* world = &World::Get();
         std::string name = info[0].As<Napi::String>().Utf8Value();
         auto view = std::static_pointer_cast<ModelView>(
             CreateView(world->FindClass(name), {{0, 0}, {Num(info, 1, 100), Num(info, 2, 100)}}));
         // The handle returned below carries an address and no ownership, and no superview holds
         // this view. Without this reference the view could die as the handler returns, leaving
         // the test with a dead handle.
         g_looseViews.push_back(view);
         return HandleOf(info.Env(), view.get());
     }},
    {"resize",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // A size left out becomes 0 and not the current size, so pass both even to change one.
         World::Get().ResizeContent(WindowIn(info[0]), {Num(info, 1, 0), Num(info, 2, 0)});
         return info.Env().Undefined();
     }},
    {"setScale",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Writes the field directly; this control itself tells nobody about the change. A missing
         // scale means 1, unlike createWindow, where it means 2.
         WindowIn(info[0])->backingScale = Num(info, 1, 1);
         return info.Env().Undefined();
     }},
    {"removeView",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         ViewIn(info[0])->RemoveFromSuperview();
         return info.Env().Undefined();
     }},
    // Moves a view to the back of its superview's subviews.
    {"sendToBack",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The local shared_ptr holds the view while its parent rearranges the list that owns it.
         auto view = ViewIn(info[0]);
         // The superview is a weak reference. For a view without a parent the lock fails and the
         // call does nothing.
         if (auto parent = view->superview.lock()) {
             parent->AddSubview(view, ViewPosition::kBelow, nullptr);
         }
         return info.Env().Undefined();
     }},
    {"setFrame",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Takes x, y, width and height as four flat numbers in the superview's coordinates. One
         // left out is 0: setFrame(v, 10, 20, 300) gives a view 300 wide and 0 high.
         auto view = ViewIn(info[0]);
         view->SetFrame({{Num(info, 1, 0), Num(info, 2, 0)}, {Num(info, 3, 0), Num(info, 4, 0)}});
         return info.Env().Undefined();
     }},
    // Takes the mask off a view's layer behind the addon's back.
    {"clearLayerMask",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // A view without a layer is left as it is and raises no error.
         if (auto layer = ViewIn(info[0])->layer) layer->SetMask(nullptr);
         return info.Env().Undefined();
     }},
    {"setViewState",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Assigns the state field itself, without a setter that could react. The fraction is cut
         // off in the cast, so 1.9 is stored as 1.
         ViewIn(info[0])->state = static_cast<int64_t>(Num(info, 1, 0));
         return info.Env().Undefined();
     }},
    {"closeWindow",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         World::Get().CloseWindow(WindowIn(info[0]));
         return info.Env().Undefined();
     }},
    // raise(operation, name, reason | null, times = 1)
    {"raise",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Stays empty for null, undefined or a missing argument. That differs from passing "",
         // which is handed on as a reason that exists but has no text.
         std::optional<std::string> reason;
         if (info.Length() > 2 && info[2].IsString())
             reason = info[2].As<Napi::String>().Utf8Value();
         // The operation and the name are required strings. The count is cut to an int, so 2.7
         // means 2 times.
         World::Get().RaiseOn(info[0].As<Napi::String>().Utf8Value(),
                              info[1].As<Napi::String>().Utf8Value(), reason,
                              static_cast<int>(Num(info, 3, 1)));
         return info.Env().Undefined();
     }},
    {"advance",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Moves the clock by the given amount, in ms like the rest of the model's times; without
         // an argument it asks for a step of 0.
         World::Get().Advance(Num(info, 0, 0));
         return info.Env().Undefined();
     }},
    {"render",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         World::Get().Render();
         return info.Env().Undefined();
     }},
    {"now",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         return Napi::Number::New(info.Env(), World::Get().clock.Now());
     }},
    {"setOs",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // An absent or non-numeric version is passed on as no version at all, which is not the
         // same as version 0.
         std::optional<int64_t> major;
         if (info.Length() > 0 && info[0].IsNumber()) {
             major = info[0].As<Napi::Number>().Int64Value();
         }
         World::Get().SetOperatingSystem(major);
         return info.Env().Undefined();
     }},
    {"setAccessibility",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto o = info[0].As<Napi::Object>();
         // Both settings are written on each call. A key left out is undefined and so false:
         // {reduceMotion: true} also switches reduceTransparency off.
         World::Get().SetAccessibility(o.Get("reduceTransparency").ToBoolean(),
                                       o.Get("reduceMotion").ToBoolean());
         return info.Env().Undefined();
     }},
    {"view",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // A snapshot taken at the time of the call: the returned object doesn't follow later
         // changes, so read the view again after changing it.
         return ViewJs(info.Env(), *ViewIn(info[0]));
     }},
    {"window",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto w = WindowIn(info[0]);
         auto o = Napi::Object::New(info.Env());
         // Both arms of the conditional need one type, hence the explicit Napi::Value around the
         // view's object.
         o.Set("content", w->contentView ? Napi::Value(ViewJs(info.Env(), *w->contentView))
                                         : info.Env().Null());
         o.Set("appActive", World::Get().app->active);
         o.Set("appDeactivations", World::Get().app->deactivations);
         return o;
     }},
    // The class name of the view a click at (x, y) of the content (bottom-left origin) reaches.
    {"hitTest",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // A point that reaches no view gives null, so a test can tell a click that falls through
         // from one that lands.
         auto hit = World::Get().HitTest(WindowIn(info[0]), {Num(info, 1, 0), Num(info, 2, 0)});
         if (!hit) return info.Env().Null();
         return Napi::String::New(info.Env(), hit->GetClass()->Name());
     }},
    {"openTransactions",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         return Napi::Number::New(info.Env(), World::Get().openTransactions);
     }},
    // setKey(window, key): the window becomes or stops being the key window.
    {"setKey",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // The second argument goes through ToBoolean, so leaving it out takes the key status
         // away.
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
         // Sent as a message by selector and not called as a function, because a direct call would
         // go past an implementation installed over the original. The empty ObjectRef is the
         // sender argument, here nil.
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
         // Asks through the platform interface, the way the addon's core would, and gives null
         // when there is no colour to report.
         return ColourJs(info.Env(), platform::WindowBackgroundColor(*WindowIn(info[0])));
     }},
    // setWindowFrame(window, x, y, w, h): global, bottom-left origin.
    {"setWindowFrame",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto w = WindowIn(info[0]);
         // These arguments are coerced by ToNumber, so one left out becomes NaN and not 0: pass
         // all four. This sets the window's frame and nothing more; the content is resized by the
         // separate resize control.
         w->frame = {{info[1].ToNumber().DoubleValue(), info[2].ToNumber().DoubleValue()},
                     {info[3].ToNumber().DoubleValue(), info[4].ToNumber().DoubleValue()}};
         return info.Env().Undefined();
     }},
    // addScreen(x, y, w, h, scale) -> display identifier.
    {"addScreen",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Arguments are coerced as in setWindowFrame, with no defaults. Keep the returned
         // identifier: it is what the displayId of a recorded screenshot can be compared with.
         const uint32_t id = Services().screens.Add(
             {info[0].ToNumber().DoubleValue(), info[1].ToNumber().DoubleValue(),
              info[2].ToNumber().DoubleValue(), info[3].ToNumber().DoubleValue()},
             info[4].ToNumber().DoubleValue());
         return Napi::Number::New(info.Env(), id);
     }},
    {"setOsMinor",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         // Set apart from the major version, which setOs handles. A value that can't be read as a
         // number ends up as 0.
         Services().osMinor = info[0].ToNumber().Int64Value();
         return info.Env().Undefined();
     }},
    // setCapture({contentDelayMs, screenshotDelayMs, contentError, screenshotError, yieldsImage})
    {"setCapture",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto o = info[0].As<Napi::Object>();
         // Starts from the defaults and not from the behaviour in force, so each call replaces the
         // last one whole. After setCapture({contentDelayMs: 50}) the screenshot delay is back at
         // its default, both errors are empty and an image is yielded.
         ScreenCapture::Behaviour b;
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
         // Replaced whole as in setCapture: setWindowList({}) brings back a function that is
         // present and returns a normal image. Set absence before the code under test first looks
         // the function up, since a later change comes too late for it.
         WindowListBehaviour b;
         b.present = Flag(o, "present", true);
         b.yieldsNothing = Flag(o, "yieldsNothing", false);
         b.zeroWidth = Flag(o, "zeroWidth", false);
         SetWindowListBehaviour(b);
         return info.Env().Undefined();
     }},
    {"screenshots",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         // Copies the recorded requests in the order the list holds them. Writing at index
         // Length() appends, here and in the other lists below.
         for (const auto& r : Services().capture.Screenshots()) {
             auto o = Napi::Object::New(info.Env());
             o.Set("displayId", r.displayId);
             o.Set("sourceRect", RectJs(info.Env(), r.sourceRect));
             o.Set("width", static_cast<double>(r.width));
             o.Set("height", static_cast<double>(r.height));
             o.Set("showsCursor", r.showsCursor);
             list.Set(list.Length(), o);
         }
         return list;
     }},
    {"windowListCalls",
     [](const Napi::CallbackInfo& info) -> Napi::Value {
         auto list = Napi::Array::New(info.Env());
         // The option values are passed through as recorded, so a test compares them bit for bit
         // with what the caller sent.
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
         // Each entry was recorded when the window was minimised, so it shows the state of that
         // moment even if the window has changed or closed since.
         for (const auto& s : Services().dockSnapshots) {
             auto o = Napi::Object::New(info.Env());
             o.Set("topSubviewClass", s.topSubviewClass);
             o.Set("pictureSource", s.pictureSource);
             o.Set("background", ColourJs(info.Env(), s.background));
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
             // The record holds its view weakly and may outlive it. Then the class name is empty,
             // while the fade's numbers can still be read.
             auto view = f.view.lock();
             o.Set("className", view ? view->GetClass()->Name() : std::string());
             o.Set("from", f.from);
             o.Set("to", f.to);
             o.Set("duration", f.duration);
             // The key is left out, and not set to null, when the fade has no timing function of
             // its own. Otherwise it is the four control points x1, y1, x2, y2.
             if (f.timing) {
                 const TimingFunction& t = *f.timing;
                 o.Set("timing", Numbers(info.Env(), {t.c1x, t.c1y, t.c2x, t.c2y}));
             }
             list.Set(list.Length(), o);
         }
         return list;
     }},
    // glassState(glassView) -> { look, hidden, alpha, forbiddenCalls, lookRecomputes }
    {"glassState",
     [](const Napi::CallbackInfo& info)
         -> Napi::
             Value {
                 auto view = ViewIn(info[0]);
                 auto o = Napi::Object::New(info.Env());
                 // Without a look to report the `look` key is missing, so JavaScript reads
                 // undefined there.
                 if (auto look = GlassLookOf(*view)) {
                     auto l = Napi::Object::New(info.Env());
                     l.Set("inputOuterRefractionAmount", look->outerRefraction);
                     l.Set("inputBleedOpacity", look->bleedOpacity);
                     l.Set("inputBleedBlurRadius", look->bleedBlurRadius);
                     l.Set("inputShadowOpacity", look->shadowOpacity);
                     o.Set("look", l);
                 }
                 auto sdf = Napi::Array::New(info.Env());
                 // Walks the whole layer tree with a stack of its own instead of recursion. Masks
                 // are not visited, only sublayers. A view without a layer leaves the stack empty
                 // and the list of opacities too.
                 std::vector<std::shared_ptr<ModelLayer>> stack;
                 if (view->layer) stack.push_back(view->layer);
                 while (!stack.empty()) {
                     auto layer = stack.back();
                     stack.pop_back();
                     // Compares the exact class name, so a layer of a subclass with another name
                     // isn't counted.
                     if (layer->GetClass()->Name() == "CASDFLayer")
                         sdf.Set(sdf.Length(), layer->opacity);
                     // Pushed in reverse so that the first sublayer is popped first, which keeps
                     // the opacities in tree order. With sublayers A and B, where A holds A1, B is
                     // pushed before A and the visits go A, A1, B.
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
     [](const Napi::CallbackInfo& info) -> Napi::
                                            Value {
                                                // Goes to the model directly and not through the
                                                // addon, so a test can see how the addon copes with
                                                // a change it didn't make.
                                                SetGlassLook(*ViewIn(info[0]), info[1].ToBoolean());
                                                return info.Env().Undefined();
                                            }},
    // realTime(on): the model clock follows the wall clock and queued work runs from Node's loop.
    {"realTime",
     [](const Napi::CallbackInfo& info) -> Napi::
                                            Value {
                                                // Switched through the pump and not on the clock
                                                // alone, because running queued work in real time
                                                // also needs a timer in Node's loop.
                                                SetMainQueueRealTime(info.Env(),
                                                                     info[0].ToBoolean());
                                                return info.Env().Undefined();
                                            }},
    // timing(): queued work as it ran ({due, ran}) and the pump's runs in real time ({at,
    // armedFor}), the latest of each, in ms on the model clock.
    {"timing",
     [](const Napi::CallbackInfo& info)
         -> Napi::
             Value {
                 Napi::Env env = info.Env();
                 auto ran = Napi::Array::New(env);
                 // The difference of the two times is how late the work ran: due 100 and ran 103
                 // means 3 ms late.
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
                     // Null marks a run that no timer caused, such as one woken by work from
                     // another thread. For the others, `at` minus `armedFor` is the timer's own
                     // delay.
                     o.Set("armedFor", w.armedFor ? Napi::Value(Napi::Number::New(env, *w.armedFor))
                                                  : env.Null());
                     wakes.Set(wakes.Length(), o);
                 }
                 auto o = Napi::Object::New(env);
                 o.Set("ran", ran);
                 o.Set("wakes", wakes);
                 return o;
             }},
    {"pendingWork",
     [](const Napi::CallbackInfo& info) -> Napi::
                                            Value {
                                                // Adds the captures still under way to the queued
                                                // work, as they are counted apart: 2 queued and 1
                                                // capture give 3. A test that waits for 0 thus waits
                                                // for both.
                                                return Napi::Number::New(
                                                    info.Env(), static_cast<double>(
                                                                    Services().queue.Pending() +
                                                                    Services().capture.Pending()));
                                            }},
};

// Runs one control: on the main thread only (the model is that thread's), with a platform
// exception thrown to JavaScript as an error "name: reason".
Napi::Value RunControl(const Napi::CallbackInfo& info, Control control) {
    // Checked before the handler runs, so a call from a worker thread fails without having touched
    // the model.
    if (!platform::IsMainThread()) {
        throw Napi::Error::New(info.Env(), "model controls run on the main thread only");
    }
    try {
        // Just platform exceptions are caught. A Napi::Error, such as the one for a dead handle,
        // passes through unchanged and is turned into a JavaScript exception by node-addon-api.
        return control(info);
    } catch (const platform::PlatformException& e) {
        throw Napi::Error::New(info.Env(), ExceptionText(GuardMode::kAll, e));
    }
}

}  // namespace

// Hangs the controls on the exports as one object. `noop` is added apart from the table and skips
// RunControl, so its cost is that of the bare call, without the thread check or the try block.
void AddModelControls(Napi::Env env, Napi::Object exports) {
    auto m = Napi::Object::New(env);
    // An empty native call: the floor that the benchmark compares the exports with.
    m.Set("noop", Napi::Function::New(
                      env, [](const Napi::CallbackInfo& info) { return info.Env().Undefined(); }));
    for (const auto& c : kControls) {
        // The lambda copies the function pointer, so it depends on nothing from this loop when
        // JavaScript calls it later. The name is given twice: as the property and as the
        // function's own name, which shows in stack traces.
        m.Set(c.name,
              Napi::Function::New(
                  env, [fn = c.fn](const Napi::CallbackInfo& info) { return RunControl(info, fn); },
                  c.name));
    }
    exports.Set("__model", m);
}

}  // namespace kv::binding

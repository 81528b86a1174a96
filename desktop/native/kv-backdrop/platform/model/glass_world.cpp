// The model's glass, filters, notifications, main queue, displays, capture and minimising, and the
// platform operations of platform/glass.h on top of them.
#include "platform/model/glass_world.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/model/log_sink.h"
#include "platform/model/window_list_image.h"

namespace kv::model {

namespace {

// Casts by reference, so an object of the wrong class throws std::bad_cast instead of giving null.
template <class T>
T& As(Object& self) {
    return dynamic_cast<T&>(self);
}

// Reaches the value store of an object known only by its platform interface. ModelObject is a
// separate base class, so this needs a dynamic cast, which throws for an object that lacks it.
ModelObject& Store(Object& object) {
    return dynamic_cast<ModelObject&>(object);
}

// Null means the key was never set. A key set to the null value gives a pointer to that value, a
// difference WindowBackgroundColor depends on.
const MsgValue* Lookup(Object& object, const std::string& key) {
    auto& values = Store(object).values;
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// A list object, as the layer's `filters` holds one.
class ModelArray final : public Object, public ModelObject {
  public:
    explicit ModelArray(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    // Holds shared references, so the filters handed out by LayerFilters are the very ones in the
    // list.
    std::vector<FilterRef> items;
};

// Keeps its parameters in the common value store, where messages such as `name` and the direct
// calls find the same data.
class ModelFilter final : public Filter, public ModelObject {
  public:
    explicit ModelFilter(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    std::vector<MsgValue> InputKeys() override {
        World::Get().Check("inputKeys");
        return inputKeys;
    }
    // An absent key gives the null value, the same as a key that was set to null.
    MsgValue Value(const std::string& key) override {
        World::Get().Check("valueForKey:");
        auto it = values.find(key);
        return it == values.end() ? MsgValue{} : it->second;
    }
    void SetValue(const std::string& key, const MsgValue& value) override {
        World::Get().Check("setValue:forKey:");
        values[key] = value;
    }
    // The copy has its own value table, so setting a key on one filter leaves the other alone. An
    // object held as a value is still shared between them.
    std::shared_ptr<Filter> Copy() const override {
        auto copy = std::make_shared<ModelFilter>(cls_);
        copy->values = values;
        copy->inputKeys = inputKeys;
        return copy;
    }
    // Kept apart from the values: setting a new key does not add it here.
    std::vector<MsgValue> inputKeys;
};

// Wraps a platform image as an object so that it fits in a value store; WindowMiniaturize unwraps
// it to learn the picture's source.
class ModelImage final : public Object, public ModelObject {
  public:
    explicit ModelImage(Class* cls, ImageRef i) : ModelObject(cls), image(std::move(i)) {}
    Class* GetClass() const override { return cls_; }
    ImageRef image;
};

constexpr const char* kOuterRefraction = "inputOuterRefractionAmount";

// Works on shared filter references, so one call updates the look of a layer already in place.
void ApplyGlassLook(ModelLayer& backdrop, const GlassLook& look) {
    for (const auto& filter : LayerFilters(backdrop)) {
        filter->SetValue(kOuterRefraction, look.outerRefraction);
        filter->SetValue("inputBleedOpacity", look.bleedOpacity);
        filter->SetValue("inputBleedBlurRadius", look.bleedBlurRadius);
        filter->SetValue("inputShadowOpacity", look.shadowOpacity);
    }
}

// Null when the view has no model layer or no backdrop among its direct sublayers. Callers take
// that as "no look" and not as an error.
std::shared_ptr<ModelLayer> BackdropOf(View& glass) {
    auto layer = std::dynamic_pointer_cast<ModelLayer>(glass.GetLayer());
    if (!layer) return nullptr;
    for (const auto& sub : layer->sublayers) {
        if (sub->GetClass()->Name() == "CABackdropLayer") return sub;
    }
    return nullptr;
}

// Creates the counter on first use and turns a value of another type into zero. It returns a
// reference into the store so that callers can increment it directly.
int64_t& Counter(Object& object, const std::string& key) {
    MsgValue& value = Store(object).values[key];
    if (!std::holds_alternative<int64_t>(value)) value = int64_t{0};
    return std::get<int64_t>(value);
}

// Accepts both ways a method may answer a BOOL: a bool, or an integer where nonzero means true. An
// integer 2 gives true; a string or a null value gives false.
bool SendBool(Object& object, const std::string& selector) {
    MsgValue v = object.Send(selector);
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i != 0;
    return false;
}

// A glass's private view recomputes the look from what the window and the application answer,
// through whatever getters are installed: its key focus from isKeyWindow and NSApp's isActive, the
// look from the window's active appearance where the window has that getter.
MsgValue SurfaceWindowChangedKeyState(Object& self, MsgArgs) {
    auto& surface = As<ModelView>(self);
    auto glass = surface.superview.lock();
    if (!glass) return {};
    ++Counter(*glass, "lookRecomputes");
    auto window = surface.GetWindow();
    // Needs both the window's and the application's consent; a surface outside a window is never
    // focused.
    const bool keyFocus =
        window && SendBool(*window, "isKeyWindow") && SendBool(*World::Get().app, "isActive");
    surface.values["keyFocus"] = keyFocus;
    bool active = keyFocus;
    // Where the getter exists its answer alone picks the look, so replacing that method can hold a
    // glass active in a window without focus.
    if (window && window->RespondsTo("_hasActiveAppearance")) {
        active = SendBool(*window, "_hasActiveAppearance");
    }
    if (auto backdrop = BackdropOf(*glass)) {
        ApplyGlassLook(*backdrop, active ? kActiveGlassLook : kInactiveGlassLook);
    }
    return {};
}

// Gathers the views that handle the key state message, parents before their children and siblings
// from back to front. Null entries are skipped.
std::vector<ViewRef> KeyStateViews(const ViewRef& root) {
    std::vector<ViewRef> found;
    std::vector<ViewRef> stack{root};
    while (!stack.empty()) {
        ViewRef view = stack.back();
        stack.pop_back();
        if (!view) continue;
        if (view->RespondsTo("_windowChangedKeyState")) found.push_back(view);
        auto subs = std::dynamic_pointer_cast<ModelView>(view)->subviews;
        stack.insert(stack.end(), subs.rbegin(), subs.rend());
    }
    return found;
}

void TellKeyStateChanged(ModelWindow& window) {
    if (!window.contentView) return;
    // Sending starts once the list is complete, so a handler may add or remove subviews without
    // affecting who is told.
    for (const auto& view : KeyStateViews(window.contentView)) view->Send("_windowChangedKeyState");
}

// Records what the window looks like at the moment it goes to the Dock. A window that is already
// miniaturized is left as it is, with no second notification or snapshot.
MsgValue WindowMiniaturize(Object& self, MsgArgs) {
    auto& window = As<ModelWindow>(self);
    if (Miniaturized(window)) return {};
    // Posted before the snapshot, so whatever an observer changes, such as adding a picture on top
    // or hiding the glass, is part of the record. Observers still see the window as not
    // miniaturized.
    PostNotification(kWindowWillMiniaturizeNotification, &window);
    DockSnapshot shot;
    if (window.contentView && !window.contentView->subviews.empty()) {
        // The last subview is the front one, so this is the view that covers the others.
        auto& top = window.contentView->subviews.back();
        shot.topSubviewClass = top->GetClass()->Name();
        if (const MsgValue* image = Lookup(*top, "image")) {
            // Skips a value that is not an object, and a null object. Any other object stored
            // under "image" must be a ModelImage or the cast throws.
            if (auto* obj = std::get_if<ObjectRef>(image); obj && *obj) {
                shot.pictureSource = As<ModelImage>(**obj).image->source;
            }
        }
    }
    shot.background = WindowBackgroundColor(window);
    if (window.contentView) {
        std::vector<ModelView*> stack{window.contentView.get()};
        while (!stack.empty()) {
            ModelView* v = stack.back();
            stack.pop_back();
            // Checks glass at any depth, by its own hidden flag; a glass inside a hidden parent
            // does not count. Subclasses of the glass view do.
            if (v->IsKindOf("NSGlassEffectView") && v->hidden) shot.glassHidden = true;
            for (auto& sub : v->subviews) stack.push_back(sub.get());
        }
    }
    Services().dockSnapshots.push_back(shot);
    window.values["miniaturized"] = true;
    return {};
}

}  // namespace

// Built on first use and shared by the whole process, so its state outlives a World and has to be
// cleared by ResetGlassServices.
GlassServices& Services() {
    static GlassServices services;
    return services;
}

void PostNotification(std::string_view name, const Object* object) {
    Services().centre.Post(name, object);
}

// Registers what the glass code looks up by name later. It must run before BuildGlassInnards,
// CreateImageView and SetLayerFilters, which find their classes in the world.
void InstallGlassBuiltins(World& world) {
    auto* window = world.DefineBuiltinClass("NSWindow", "NSResponder");
    // The model's window answers five of the six appearance getters; the sixth does not exist here.
    const std::pair<const char*, bool (*)(Object&)> appearance[] = {
        {"_hasActiveAppearance",
         [](Object& self) {
             return SendBool(self, "isKeyWindow") && SendBool(*World::Get().app, "isActive");
         }},
        {"hasKeyAppearance", [](Object& self) { return SendBool(self, "isKeyWindow"); }},
        {"_hasKeyAppearance", [](Object& self) { return SendBool(self, "isKeyWindow"); }},
        {"hasMainAppearance", [](Object& self) { return SendBool(self, "isMainWindow"); }},
        {"_hasMainAppearance", [](Object& self) { return SendBool(self, "isMainWindow"); }},
    };
    for (const auto& [selector, answer] : appearance) {
        // Each method gets its own copy of the function pointer, as the table does not outlive
        // this call.
        window->AddMethod(selector, MakeImp([answer = answer](Object& self, MsgArgs) -> MsgValue {
                              return answer(self);
                          }),
                          "c16@0:8");
    }
    // The encoding describes a void method with one object argument, the sender, at offset 16; the
    // handler ignores it.
    window->AddMethod("miniaturize:", MakeImp(WindowMiniaturize), "v24@0:8@16");

    auto* glass = world.DefineBuiltinClass("NSGlassEffectView", "NSView");
    glass->AddMethod("_hasActiveLook", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         auto look = GlassLookOf(As<ModelView>(self));
                         // Judges by the filter's present values, so it also reflects a look set
                         // by SetGlassLook. A NaN refraction counts as not active.
                         return look && look->outerRefraction > 0;
                     }),
                     "B16@0:8");
    glass->AddMethod("_lookVariant", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         auto look = GlassLookOf(As<ModelView>(self));
                         // Without a look the condition is false and the answer is 1, the same as
                         // for an inactive glass.
                         return int64_t{look && look->outerRefraction > 0 ? 0 : 1};
                     }),
                     "q16@0:8");
    // A state-changing method a probe must never call.
    glass->AddMethod("updateKeyState", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                         // Leaves a trace that ForbiddenCalls reads back.
                         ++Counter(self, "forbiddenCalls");
                         return {};
                     }),
                     "v16@0:8");
    glass->AddMethod("_styleName",
                     MakeImp([](Object&, MsgArgs) -> MsgValue { return std::string("regular"); }),
                     "@16@0:8");

    auto* surface = world.DefineBuiltinClass(kGlassSurfaceClass, "NSView");
    surface->AddMethod("_windowChangedKeyState", MakeImp(SurfaceWindowChangedKeyState), "v16@0:8");
    surface->AddMethod("isKeyFocused", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                           const MsgValue* focus = Lookup(self, "keyFocus");
                           // Before the first key state message there is no stored value, and the
                           // answer is false.
                           return focus != nullptr && std::get<bool>(*focus);
                       }),
                       "c16@0:8");

    world.DefineBuiltinClass("CABackdropLayer", "CALayer");
    world.DefineBuiltinClass("CASDFLayer", "CALayer");
    world.DefineBuiltinClass("NSImageView", "NSView");
    world.DefineBuiltinClass("NSImage", "NSObject");
    world.DefineBuiltinClass("NSArray", "NSObject");
    auto* filter = world.DefineBuiltinClass("CAFilter", "NSObject");
    // Keeps the bare pointer to the key, so it must be given string literals or other text that
    // lives as long as the method.
    auto value = [](const char* k) {
        return MakeImp(
            [k](Object& self, MsgArgs) -> MsgValue { return As<ModelFilter>(self).Value(k); });
    };
    filter->AddMethod("name", value("name"), "@16@0:8");
    filter->AddMethod("type", value("type"), "@16@0:8");
    // The message answers null; the key list is available through Filter::InputKeys().
    filter->AddMethod("inputKeys", MakeImp([](Object&, MsgArgs) -> MsgValue { return {}; }),
                      "@16@0:8");
}

// Brings the shared services back to a known start for a new world. nextWindowNumber is not reset,
// so numbers go on from the last one given.
void ResetGlassServices(World& world) {
    auto& s = Services();
    // Everything timed runs on the world's clock, so real time reaches queued work too.
    auto clockMs = [&world] { return world.clock.Now() * 1000; };
    // The clock function holds a reference to this world, so the world must stay alive until the
    // services get another clock. The world counts seconds and the services milliseconds: 1.5
    // becomes 1500.
    s.queue.SetClock(clockMs);
    s.capture.SetClock(clockMs);
    s.centre.Clear();
    s.queue.Clear();
    s.capture.Reset();
    s.screens.Clear();
    // Leaves one 1440 by 900 screen with backing scale 2, which is 2880 by 1800 pixels, so code
    // that asks for a screen finds one.
    s.screens.Add({0, 0, 1440, 900}, 2);
    s.osMinor = 0;
    s.flushes = 0;
    s.dockSnapshots.clear();
    s.fades.clear();
    s.ranWork.clear();
    s.inAnimationGroup = false;
    ResetWindowList();
    ClearLoggedLines();
}

// Gives a glass the parts the rest of this code searches for: BackdropOf looks for the backdrop
// among the sublayers, and the surface finds its glass through its superview.
void BuildGlassInnards(ModelView& glass) {
    auto& world = World::Get();
    glass.SetWantsLayer(true);
    auto surface = std::make_shared<ModelView>(world.FindClass(kGlassSurfaceClass), glass.Bounds());
    surface->SetWantsLayer(true);
    // The surface starts at the glass's bounds and follows its size from then on.
    surface->SetAutoresizingMask(kWidthSizable | kHeightSizable);
    glass.AddSubview(surface, ViewPosition::kAbove, nullptr);

    auto backdrop = std::make_shared<ModelLayer>(world.FindClass("CABackdropLayer"));
    auto filter = std::make_shared<ModelFilter>(world.FindClass("CAFilter"));
    filter->values["name"] = std::string("glassBackground");
    filter->values["type"] = std::string("liquidGlass");
    filter->inputKeys = {std::string(kOuterRefraction), std::string("inputBleedOpacity"),
                         std::string("inputBleedBlurRadius"), std::string("inputShadowOpacity")};
    // The list has to be on the layer before the look is applied, because ApplyGlassLook reaches
    // the filters through the layer.
    SetLayerFilters(*backdrop, {filter});
    ApplyGlassLook(*backdrop, kActiveGlassLook);
    backdrop->values["groupName"] = std::string("glass");
    auto innerShape = std::make_shared<ModelLayer>(world.FindClass("CASDFLayer"));
    backdrop->sublayers.push_back(innerShape);
    innerShape->superlayer = backdrop;
    auto outerShape = std::make_shared<ModelLayer>(world.FindClass("CASDFLayer"));
    auto& root = glass.layer;
    // Both links are set for each layer, downwards in the sublayer list and upwards in superlayer.
    for (auto& layer : {backdrop, outerShape}) {
        root->sublayers.push_back(layer);
        layer->superlayer = root;
    }
}

void PostWindowWillClose(ModelWindow& window) {
    PostNotification(kWindowWillCloseNotification, &window);
}

// Runs the queue's and the capture's work in one time order up to and including the target. With
// queued work due at 30 ms, a capture at 20 and a target of 0.05 s, the clock steps to 0.02 for
// the capture and then to 0.03 for the queue. The clock is left at the last piece of work, not
// moved on to the target.
void RunTimedWork(World& world, double targetSeconds) {
    auto& s = Services();
    const double targetMs = targetSeconds * 1000;
    for (;;) {
        // Asked again on each pass, so work queued by the previous piece takes its place in the
        // order if it is due in time.
        auto q = s.queue.NextDue();
        auto c = s.capture.NextDue();
        std::optional<double> next;
        if (q) next = q;
        if (c && (!next || *c < *next)) next = c;
        if (!next || *next > targetMs) break;
        // The clock moves and a frame is rendered before the work runs, so the work reads the time
        // it was due.
        world.clock.StepTo(*next / 1000);
        world.Render();
        // On a tie the capture goes first and the queue follows on the next pass. Comparing
        // doubles exactly is sound here, as `next` is a copy of one of the two.
        if (c && *c == *next) {
            s.capture.RunDue(*next);
        } else {
            s.queue.RunDue(*next, [&](double due) {
                // Drops the oldest entry once the log is full, so it holds at most kRanWorkKept.
                if (s.ranWork.size() == kRanWorkKept) s.ranWork.erase(s.ranWork.begin());
                // Stores the due time beside the clock's actual time, both in milliseconds, so a
                // delay between them can be seen.
                s.ranWork.push_back({due, world.clock.Now() * 1000});
            });
        }
    }
}

// Does nothing when the state is unchanged, so repeated calls cause no extra recomputes or
// notifications.
void SetWindowKey(const std::shared_ptr<ModelWindow>& window, bool key) {
    if (window->key == key) return;
    window->key = key;
    window->main = key;
    // Comes after the fields are set and before the notification: the surfaces query the window as
    // they are told, and observers should find the finished look.
    TellKeyStateChanged(*window);
    PostNotification(key ? kWindowDidBecomeKeyNotification : kWindowDidResignKeyNotification,
                     window.get());
}

void SetApplicationActive(bool active) {
    auto& world = World::Get();
    if (world.app->active == active) return;
    world.app->active = active;
    // Windows that are not key are told as well. The list is copied because a handler may change
    // it.
    for (auto& w : std::vector(world.windows)) TellKeyStateChanged(*w);
    PostNotification(active ? kAppDidBecomeActiveNotification : kAppDidResignActiveNotification,
                     world.app.get());
}

void EndLiveResize(const std::shared_ptr<ModelWindow>& window) {
    PostNotification(kWindowDidEndLiveResizeNotification, window.get());
}

// Clears the flag before posting, so an observer that asks IsMiniaturized gets false. Does nothing
// for a window that is not in the Dock.
void Deminiaturize(const std::shared_ptr<ModelWindow>& window) {
    if (!Miniaturized(*window)) return;
    window->values["miniaturized"] = false;
    PostNotification(kWindowDidDeminiaturizeNotification, window.get());
}

// A window that was never miniaturized has no entry, which reads as false.
bool Miniaturized(const ModelWindow& window) {
    auto it = window.values.find("miniaturized");
    return it != window.values.end() && std::get<bool>(it->second);
}

// Gives nullopt when there is no backdrop or its filter list is empty, and otherwise the values of
// the first filter.
std::optional<GlassLook> GlassLookOf(View& glass) {
    auto backdrop = BackdropOf(glass);
    if (!backdrop) return std::nullopt;
    auto filters = LayerFilters(*backdrop);
    if (filters.empty()) return std::nullopt;
    auto number = [&](const char* key) {
        MsgValue v = filters.front()->Value(key);
        const double* d = std::get_if<double>(&v);
        // A value that is missing or is not a double, even an integer, comes back as NaN, which
        // fails the refraction test in the look getters.
        return d ? *d : NAN;
    };
    return GlassLook{number(kOuterRefraction), number("inputBleedOpacity"),
                     number("inputBleedBlurRadius"), number("inputShadowOpacity")};
}

// Sets the look directly, bypassing the window's state. It has no effect on a glass without a
// backdrop.
void SetGlassLook(View& glass, bool active) {
    if (auto backdrop = BackdropOf(glass)) {
        ApplyGlassLook(*backdrop, active ? kActiveGlassLook : kInactiveGlassLook);
    }
}

int64_t ForbiddenCalls(View& glass) {
    return Counter(glass, "forbiddenCalls");
}

int64_t LookRecomputes(View& glass) {
    return Counter(glass, "lookRecomputes");
}

}  // namespace kv::model

// ---- The platform operations ------------------------------------------------------------------

namespace kv::platform {

using model::Services;
using model::World;

// Turns any value into text in the style of Foundation's descriptions: a bool becomes "1" or "0",
// and both the null value and a null object become "(null)".
std::string Describe(const MsgValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "(null)"; }
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            std::ostringstream out;
            // Default stream formatting keeps six significant digits, so 0.93 gives "0.93" and
            // 1234567.0 gives "1.23457e+06".
            out << d;
            return out.str();
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Point& p) const {
            std::ostringstream out;
            out << "NSPoint: {" << p.x << ", " << p.y << "}";
            return out.str();
        }
        std::string operator()(const Rect& r) const {
            std::ostringstream out;
            out << "NSRect: {{" << r.origin.x << ", " << r.origin.y << "}, {" << r.size.width
                << ", " << r.size.height << "}}";
            return out.str();
        }
        std::string operator()(const Color& c) const {
            std::ostringstream out;
            out << "sRGB " << c.r << " " << c.g << " " << c.b << " " << c.a;
            return out.str();
        }
        std::string operator()(const ObjectRef& o) const {
            if (!o) return "(null)";
            char text[96];
            // The length limit cuts a very long class name short instead of overrunning the
            // buffer.
            std::snprintf(text, sizeof text, "<%s: 0x%" PRIx64 ">", o->GetClass()->Name().c_str(),
                          model::AddressOf(o.get()));
            return text;
        }
    };
    return std::visit(Visitor{}, value);
}

// Returns a copy of the list with shared filters in it. Changing a filter changes the layer;
// adding to or removing from the returned vector does not, and needs SetLayerFilters.
std::vector<FilterRef> LayerFilters(Layer& layer) {
    World::Get().Check("filters");
    const MsgValue* list = model::Lookup(layer, "filters");
    if (list == nullptr) return {};
    const auto* obj = std::get_if<ObjectRef>(list);
    if (obj == nullptr || !*obj) return {};
    // Throws if the object stored under "filters" is not a list made by SetLayerFilters.
    return dynamic_cast<model::ModelArray&>(**obj).items;
}

// Replaces the whole list. An empty vector stores an empty list object, which reads back the same
// as no list.
void SetLayerFilters(Layer& layer, std::vector<FilterRef> filters) {
    World::Get().Check("setFilters:");
    auto list = std::make_shared<model::ModelArray>(World::Get().FindClass("NSArray"));
    list->items = std::move(filters);
    model::Store(layer).values["filters"] = ObjectRef(list);
}

bool LayerHidden(Layer& layer) {
    const MsgValue* hidden = model::Lookup(layer, "hidden");
    // A missing value, or one that is not a bool, counts as visible.
    return hidden != nullptr && std::holds_alternative<bool>(*hidden) && std::get<bool>(*hidden);
}

std::optional<std::string> LayerCompositingFilter(Layer& layer) {
    const MsgValue* filter = model::Lookup(layer, "compositingFilter");
    // A filter set to null is treated like one that was never set.
    if (filter == nullptr || std::holds_alternative<std::monostate>(*filter)) return std::nullopt;
    return Describe(*filter);
}

MsgValue LayerValueForKey(Layer& layer, const std::string& key) {
    World::Get().Check("valueForKey:");
    const MsgValue* value = model::Lookup(layer, key);
    return value ? *value : MsgValue{};
}

ObjectRef SharedApplication() {
    return World::Get().app;
}

ObserverToken AddObserver(std::string_view name, const Object* object,
                          std::function<void()> handler) {
    // The wrapper owns the handler and discards the notification, as the platform interface passes
    // no arguments.
    return Services().centre.AddObserver(
        name, object, [handler = std::move(handler)](const model::Notification&) { handler(); });
}

void RemoveObserver(const ObserverToken& token) {
    // Only tokens from AddObserver may come here, since the static cast does not check the type.
    Services().centre.RemoveObserver(std::static_pointer_cast<model::ObserverRegistration>(token));
}

void DispatchAsync(std::function<void()> work) {
    Services().queue.Async(std::move(work));
}

// The delay is in milliseconds, unlike the seconds of RunAnimationGroup.
void DispatchAfter(double delayMs, std::function<void()> work) {
    Services().queue.After(delayMs, std::move(work));
}

bool IsMiniaturized(Window& window) {
    World::Get().Check("isMiniaturized");
    return model::Miniaturized(dynamic_cast<model::ModelWindow&>(window));
}

// Assigns a number the first time it is asked for and keeps it on the window, so later calls
// return the same one. If the counter stands at 7, this window gets 7 and the next new one 8.
int64_t WindowNumber(Window& window) {
    MsgValue& number = model::Store(window).values["windowNumber"];
    if (!std::holds_alternative<int64_t>(number)) number = Services().nextWindowNumber++;
    return std::get<int64_t>(number);
}

// Tells three cases apart: never set gives the default grey, a stored colour gives that colour,
// and a colour cleared on purpose gives nullopt.
std::optional<Color> WindowBackgroundColor(Window& window) {
    const MsgValue* colour = model::Lookup(window, "backgroundColor");
    if (colour == nullptr) return Color{0.93, 0.93, 0.93, 1};  // the system's window background
    if (const auto* c = std::get_if<Color>(colour)) return *c;
    return std::nullopt;
}

void SetWindowBackgroundColor(Window& window, const std::optional<Color>& color) {
    World::Get().Check("setBackgroundColor:");
    // Clearing stores the null value instead of erasing the key; without the key the getter would
    // return the default grey.
    model::Store(window).values["backgroundColor"] = color ? MsgValue{*color} : MsgValue{};
}

// Draws nothing; it counts the requests on the window.
void DisplayIfNeeded(Window& window) {
    ++model::Counter(window, "displays");
}

void TransactionFlush() {
    ++Services().flushes;
}

void SetViewHidden(View& view, bool hidden) {
    World::Get().Check("setHidden:");
    dynamic_cast<model::ModelView&>(view).hidden = hidden;
}

double ViewAlpha(View& view) {
    const MsgValue* alpha = model::Lookup(view, "alphaValue");
    // A view whose alpha was never set is fully opaque.
    return alpha && std::holds_alternative<double>(*alpha) ? std::get<double>(*alpha) : 1.0;
}

void SetViewAlpha(View& view, double alpha) {
    model::Store(view).values["alphaValue"] = alpha;
}

ViewRef CreateImageView(const Rect& frame, const ImageRef& image) {
    auto& world = World::Get();
    ViewRef view = CreateView(world.FindClass("NSImageView"), frame);
    view->SetWantsLayer(true);
    auto& values = model::Store(*view).values;
    // WindowMiniaturize looks for the picture under this key when it takes the Dock snapshot.
    values["image"] =
        ObjectRef(std::make_shared<model::ModelImage>(world.FindClass("NSImage"), image));
    values["imageScaling"] = int64_t{1};
    return view;
}

void SetViewCornerRadius(View& view, double radius, bool masksToBounds) {
    // Must come first, so that there is a layer to set the corner radius on.
    view.SetWantsLayer(true);
    view.GetLayer()->SetCornerRadius(radius);
    view.GetLayer()->SetMasksToBounds(masksToBounds);
}

// While `changes` runs, AnimateViewAlpha takes the duration from the group set up here. The
// completion is queued for the end of the group: a duration of 0.25 s gives 250 ms.
void RunAnimationGroup(double duration, const std::optional<TimingFunction>& timing,
                       const std::function<void()>& changes, std::function<void()> completion) {
    auto& s = Services();
    s.inAnimationGroup = true;
    s.groupDuration = duration;
    s.groupTiming = timing;
    try {
        changes();
    } catch (...) {
        // Ends the group on an exception too, so that later changes do not count as animated. The
        // completion is then never queued.
        s.inAnimationGroup = false;
        throw;
    }
    s.inAnimationGroup = false;
    // An empty completion is not queued, as calling an empty std::function would throw.
    if (completion) DispatchAfter(duration * 1000, std::move(completion));
}

// Logs the fade and sets the final alpha at once; ViewAlpha never returns a value in between.
// Outside a group the duration is logged as 0.
void AnimateViewAlpha(View& view, double alpha) {
    auto& s = Services();
    // The starting alpha has to be read before SetViewAlpha overwrites it. The view must be owned
    // by a shared_ptr, or shared_from_this throws.
    s.fades.push_back({std::static_pointer_cast<View>(view.shared_from_this()), ViewAlpha(view),
                       alpha, s.inAnimationGroup ? s.groupDuration : 0, s.groupTiming});
    SetViewAlpha(view, alpha);
}

// The minor version matters only when the major versions are equal. On 26.1, asking for 15.6 gives
// true and for 26.2 false; an unknown version gives false.
bool OperatingSystemAtLeast(int64_t major, int64_t minor) {
    auto os = OperatingSystemMajor();
    if (!os) return false;
    return *os > major || (*os == major && Services().osMinor >= minor);
}

namespace {

// Regroups the flat frame into origin and size; the values and the scale are unchanged.
ScreenInfo InfoOf(const model::Screen& screen) {
    return {screen.displayId,
            {{screen.frame.x, screen.frame.y}, {screen.frame.w, screen.frame.h}},
            screen.backingScale};
}

model::ScreenRect ToScreenRect(const Rect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Builds a separate platform image with the same pixel size, point size and source, so the result
// does not depend on the model's object.
ImageRef ToImage(const std::shared_ptr<const model::Image>& image) {
    if (!image) return nullptr;
    return std::make_shared<Image>(Image{image->pixelWidth,
                                         image->pixelHeight,
                                         {image->pointWidth, image->pointHeight},
                                         image->source});
}

// Adapts the platform's argument types to those of the model's function, whose symbol is looked up
// anew on each call; null when it is not found.
ImageRef ModelWindowListCreateImage(const Rect& rect, uint32_t listOptions, int64_t windowNumber,
                                    uint32_t imageOptions) {
    auto fn = reinterpret_cast<model::WindowListImageFn>(
        model::FindLoadedSymbol("CGWindowListCreateImage"));
    if (fn == nullptr) return nullptr;
    return ToImage(
        fn(ToScreenRect(rect), listOptions, static_cast<uint32_t>(windowNumber), imageOptions));
}

}  // namespace

// Chooses by the frame at the time of the call, so the answer can change after the window moves.
std::optional<ScreenInfo> WindowScreen(Window& window) {
    World::Get().Check("screen");
    const Rect f = window.Frame();
    const model::Screen* screen = Services().screens.ForRect(ToScreenRect(f));
    if (screen == nullptr) return std::nullopt;
    return InfoOf(*screen);
}

std::optional<ScreenInfo> MainScreen() {
    const model::Screen* screen = Services().screens.Primary();
    if (screen == nullptr) return std::nullopt;
    return InfoOf(*screen);
}

std::vector<ScreenInfo> AllScreens() {
    std::vector<ScreenInfo> all;
    for (const auto& screen : Services().screens.All()) all.push_back(InfoOf(screen));
    return all;
}

Rect DisplayBounds(uint32_t displayId) {
    auto bounds = Services().screens.DisplayBounds(displayId);
    // An unknown display yields a default Rect, which callers cannot tell from a real display
    // except by its size.
    if (!bounds) return {};
    return {{bounds->x, bounds->y}, {bounds->w, bounds->h}};
}

// Turns the service's error text into a flag, true for failure; the text itself does not reach the
// caller.
void GetShareableDisplays(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(std::vector<uint32_t>, bool)> done) {
    auto& capture = Services().capture;
    capture.GetShareableContent(
        excludeDesktopWindows, onScreenWindowsOnly,
        [done = std::move(done)](std::vector<uint32_t> ids, std::string error) {
            done(std::move(ids), !error.empty());
        });
}

// The result arrives later through `done`, and a null image is possible even when the flag reports
// no failure.
void CaptureDisplayScreenshot(uint32_t displayId, const ScreenshotConfig& config,
                              std::function<void(ImageRef, bool)> done) {
    model::ScreenshotRequest request{displayId, ToScreenRect(config.sourceRect), config.width,
                                     config.height, config.showsCursor};
    Services().capture.CaptureScreenshot(
        request,
        [done = std::move(done)](std::shared_ptr<const model::Image> image, std::string error) {
            done(ToImage(image), !error.empty());
        });
}

// Null when the symbol is not loaded, so callers can test for the function before using it. The
// returned pointer has the signature of ModelWindowListCreateImage.
void* FindLoadedFunction(const char* name) {
    if (model::FindLoadedSymbol(name) == nullptr) return nullptr;
    return reinterpret_cast<void*>(&ModelWindowListCreateImage);
}

void SystemLog(std::string_view line) {
    model::LogLine(line);
}

}  // namespace kv::platform

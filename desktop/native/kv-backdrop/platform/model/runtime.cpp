// Classes, method tables, messages, the world's lifetime and the process-level services.
#include <unistd.h>
#include <algorithm>

#include <cmath>

#include "platform/model/model.h"
#include "platform/model/services.h"

namespace kv::platform {

// An infinite origin marks "no rectangle", which keeps it distinct from an empty rectangle at a
// real position.
Rect Rect::Null() {
    return {{INFINITY, INFINITY}, {0, 0}};
}

bool Rect::IsNull() const {
    return std::isinf(origin.x) || std::isinf(origin.y);
}

// Insetting by 10 moves the origin by 10 and takes 20 off each dimension, so a width of 100
// becomes 80. A null rectangle comes back unchanged, which keeps its zero size.
Rect Rect::Inset(double dx, double dy) const {
    if (IsNull()) return *this;
    return {{origin.x + dx, origin.y + dy}, {size.width - 2 * dx, size.height - 2 * dy}};
}

Imp MakeImp(std::function<MsgValue(Object& self, MsgArgs args)> fn) {
    return std::make_shared<Implementation>(Implementation{std::move(fn)});
}

// A class counts as a subclass of itself, and a null `other` matches nothing.
bool Class::IsSubclassOf(const Class* other) const {
    for (const Class* c = this; c != nullptr; c = c->Superclass()) {
        if (c == other) return true;
    }
    return false;
}

Class* LookUpClass(const std::string& name) {
    return model::World::Get().FindClass(name);
}

// Gives null when the name is already taken, even by a class that lookup currently hides.
Class* DefineClass(Class* superclass, const std::string& name) {
    return model::World::Get().Define(superclass, name);
}

// Compares names up the superclass chain and not through LookUpClass, so it still answers for an
// object whose class is hidden.
bool Object::IsKindOf(const std::string& className) const {
    for (const Class* c = GetClass(); c != nullptr; c = c->Superclass()) {
        if (c->Name() == className) return true;
    }
    return false;
}

bool Object::RespondsTo(const std::string& selector) const {
    return GetClass()->InstanceMethod(selector).has_value();
}

// Finds the method afresh for every message, so an implementation replaced at run time takes
// effect at the next send.
MsgValue Object::Send(const std::string& selector, std::initializer_list<MsgValue> args) {
    auto method = GetClass()->InstanceMethod(selector);
    if (!method) {
        throw PlatformException("NSInvalidArgumentException",
                                "-[" + GetClass()->Name() + " " + selector +
                                    "]: unrecognized selector sent to instance");
    }
    // Keep the implementation alive even if it replaces itself while running.
    Imp imp = method->imp;
    return imp->fn(*this, MsgArgs(args.begin(), args.size()));
}

// Turns the key into a setter name and sends that: "cornerRadius" becomes "setCornerRadius:". A
// planned fault on setValue:forKey: is raised first, before the setter is looked for.
void Object::SetValueForKey(const std::string& key, const MsgValue& value) {
    model::World::Get().Check("setValue:forKey:");
    std::string setter = "set" + key + ":";
    // Index 3 is the first letter after "set". The cast to unsigned char is needed because toupper
    // is undefined for negative values.
    if (!key.empty())
        setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    if (!RespondsTo(setter)) {
        throw PlatformException("NSUnknownKeyException",
                                "[<" + GetClass()->Name() +
                                    "> setValue:forUndefinedKey:]: this "
                                    "class is not key value coding-compliant for the key " +
                                    key + ".");
    }
    Send(setter, {value});
}

// The answer is worked out once per thread and then kept in thread-local storage.
bool IsMainThread() {
    // The process's main thread is the one whose thread id is the process id, whichever thread
    // happened to load the module first.
    thread_local const bool isMain = gettid() == getpid();
    return isMain;
}

bool WindowSystemPresent() {
    return model::World::Get().WindowSystem();
}

BackendDescription Backend() {
    // The model stands in for the macOS backend, so with a window system it describes that one.
    if (WindowSystemPresent()) return {"NSVisualEffectView + CALayer mask (Core Animation)", true};
    return {"none (no window system backend on this platform)", false};
}

// An empty result means that no system version is set. Check comes before the read, so a planned
// fault reaches the caller as an exception in place of a value.
std::optional<int64_t> OperatingSystemMajor() {
    auto& world = model::World::Get();
    world.Check("operatingSystemVersion");
    return world.OsMajor();
}

bool ReduceTransparency() {
    auto& world = model::World::Get();
    world.Check("accessibilityDisplayShouldReduceTransparency");
    return world.ReduceTransparency();
}

bool ReduceMotion() {
    auto& world = model::World::Get();
    world.Check("accessibilityDisplayShouldReduceMotion");
    return world.ReduceMotion();
}

void DeactivateApplication() {
    auto& world = model::World::Get();
    world.Check("deactivate");
    // Sent as a message and not done directly, so a replaced "deactivate" method is the one that
    // runs.
    world.app->Send("deactivate");
}

}  // namespace kv::platform

namespace kv::model {

uint64_t AddressOf(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// Searches this class before its ancestors, so a subclass's method hides an inherited one. The
// method is returned by value, so the result stays usable if the table changes later.
std::optional<Method> ModelClass::InstanceMethod(const std::string& selector) const {
    for (const Class* c = this; c != nullptr; c = c->Superclass()) {
        for (const auto& m : c->MethodList()) {
            if (m.selector == selector) return m;
        }
    }
    return std::nullopt;
}

// Only this class's own table is checked: adding a selector that an ancestor has succeeds and
// overrides it, while a selector already in this table is left as it was.
bool ModelClass::AddMethod(const std::string& selector, Imp imp, const std::string& types) {
    for (const auto& m : methods_) {
        if (m.selector == selector) return false;
    }
    methods_.push_back({selector, std::move(imp), types});
    return true;
}

// Returns the implementation that was replaced, or null when this class had none of its own and
// the method was added. A caller that wants to chain to an inherited implementation must therefore
// look it up before replacing. An existing entry keeps its old type string.
Imp ModelClass::ReplaceMethod(const std::string& selector, Imp imp, const std::string& types) {
    for (auto& m : methods_) {
        if (m.selector == selector) {
            Imp old = m.imp;
            m.imp = std::move(imp);
            return old;
        }
    }
    methods_.push_back({selector, std::move(imp), types});
    return nullptr;
}

// Built on first use. Code run from the constructor must use the world it is passed and not call
// Get(), because re-entering the initialiser of a local static is undefined.
World& World::Get() {
    static World world;
    return world;
}

// The classes must exist first, since Reset creates the application object from NSApplication.
World::World() {
    InstallBuiltins();
    Reset();
}

// Calling it again for a known name returns the existing class and ignores `superclass`. A
// superclass must already be defined, or at() throws.
ModelClass* World::DefineBuiltinClass(const std::string& name, const std::string& superclass) {
    std::lock_guard lock(factsMutex_);
    auto& slot = classes_[name];
    if (!slot) {
        Class* super = superclass.empty() ? nullptr : classes_.at(superclass).get();
        slot = std::make_unique<ModelClass>(name, super);
    }
    return slot.get();
}

// Hiding affects only this lookup: the class stays defined, and existing objects keep their
// pointer to it.
Class* World::FindClass(const std::string& name) const {
    std::lock_guard lock(factsMutex_);
    if (hidden_.count(name) != 0) return nullptr;
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.get();
}

// The superclass pointer is stored as given, and null makes a root class. The world owns the new
// class.
Class* World::Define(Class* superclass, const std::string& name) {
    std::lock_guard lock(factsMutex_);
    if (classes_.count(name) != 0) return nullptr;
    auto& slot = classes_[name];
    slot = std::make_unique<ModelClass>(name, superclass);
    return slot.get();
}

namespace {

template <class T>
T& As(Object& self) {
    // Throws std::bad_cast when the receiver is not a T, so a method body installed on the wrong
    // class fails at once.
    return dynamic_cast<T&>(self);
}

MsgValue False(Object&, MsgArgs) {
    return false;
}

// NSView's hitTest: takes a point in the superview's coordinates; front-most subviews first.
MsgValue ViewHitTest(Object& self, MsgArgs args) {
    auto& view = As<ModelView>(self);
    Point p = std::get<Point>(args[0]);
    const Rect& f = view.frame;
    // The left and lower bounds are inside and the far ones outside, so two views that share an
    // edge never both claim a point on it. A hidden view also rules out its whole subtree, because
    // the subviews are not asked.
    if (view.hidden || p.x < f.origin.x || p.y < f.origin.y || p.x >= f.origin.x + f.size.width ||
        p.y >= f.origin.y + f.size.height) {
        // A miss is an empty ObjectRef and not an empty MsgValue; the loop below relies on this to
        // tell a miss from a hit.
        return ObjectRef{};
    }
    // Subviews expect the point in this view's coordinates: (30, 50) in a frame at (10, 20)
    // becomes (20, 30).
    Point local{p.x - f.origin.x, p.y - f.origin.y};
    // Walks a copy, because a subview's hitTest: may be replaced with code that changes the list.
    auto subviews = view.subviews;
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
        MsgValue hit = (*it)->Send("hitTest:", {local});
        if (auto* obj = std::get_if<ObjectRef>(&hit); obj != nullptr && *obj) return hit;
    }
    // No subview claimed the point, so the view itself is the hit.
    return ObjectRef(view.shared_from_this());
}

}  // namespace

// Superclasses are defined before their subclasses, as DefineBuiltinClass requires.
void World::InstallBuiltins() {
    DefineBuiltinClass("NSObject", "");
    DefineBuiltinClass("NSResponder", "NSObject");
    auto* view = DefineBuiltinClass("NSView", "NSResponder");
    view->AddMethod("hitTest:", MakeImp(ViewHitTest), "@24@0:8{CGPoint=dd}16");
    view->AddMethod("acceptsFirstMouse:", MakeImp(False), "c24@0:8@16");
    view->AddMethod("isFlipped", MakeImp(False), "c16@0:8");
    DefineBuiltinClass("NSVisualEffectView", "NSView");
    DefineBuiltinClass("WKWebView", "NSView");

    auto* glass = DefineBuiltinClass("NSGlassEffectView", "NSView");
    // A setter and its getter meet through the same key in the view's `values`. The key is
    // captured as a bare pointer, so it must be a string literal or otherwise outlive the method.
    auto store = [](const char* key) {
        return MakeImp([key](Object& self, MsgArgs args) -> MsgValue {
            As<ModelView>(self).values[key] = args.empty() ? MsgValue{} : args[0];
            return {};
        });
    };
    auto load = [](const char* key) {
        return MakeImp([key](Object& self, MsgArgs) -> MsgValue {
            auto& values = As<ModelView>(self).values;
            auto it = values.find(key);
            // A property that was never set reads as an empty value, not as zero.
            return it == values.end() ? MsgValue{} : it->second;
        });
    };
    glass->AddMethod("setTintColor:", store("tintColor"), "v24@0:8@16");
    glass->AddMethod("tintColor", load("tintColor"), "@16@0:8");
    glass->AddMethod("setCornerRadius:", store("cornerRadius"), "v24@0:8d16");
    glass->AddMethod("cornerRadius", load("cornerRadius"), "d16@0:8");

    auto* window = DefineBuiltinClass("NSWindow", "NSResponder");
    // The flag is read at each send, so the answer follows later changes to the window.
    window->AddMethod("isKeyWindow", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                          return As<ModelWindow>(self).key;
                      }),
                      "c16@0:8");
    window->AddMethod("isMainWindow", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                          return As<ModelWindow>(self).main;
                      }),
                      "c16@0:8");

    auto* application = DefineBuiltinClass("NSApplication", "NSResponder");
    application->AddMethod("isActive", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                               return As<ModelApplication>(self).active;
                           }),
                           "c16@0:8");
    // Counts every call, even when the application was already inactive.
    application->AddMethod("deactivate", MakeImp([](Object& self, MsgArgs) -> MsgValue {
                               auto& a = As<ModelApplication>(self);
                               a.active = false;
                               ++a.deactivations;
                               return {};
                           }),
                           "v16@0:8");
    DefineBuiltinClass("CALayer", "NSObject");
    // Runs last, so the service classes can build on all the classes above.
    InstallServiceClasses(*this);
}

// Puts the world back to its starting state between uses. It does not touch `classes_`, so classes
// defined and methods replaced earlier stay in place.
void World::Reset() {
    for (auto& w : windows) {
        // A content view may be held elsewhere and outlive its window, so its link to the window
        // is cut before the list is cleared.
        if (w->contentView) w->contentView->ownerWindow.reset();
    }
    windows.clear();
    {
        // The lock is confined to this block because SetOperatingSystem below takes the same
        // mutex.
        std::lock_guard lock(factsMutex_);
        faults_.clear();
        anyFaults_.store(false, std::memory_order_release);
        reduceTransparency_ = false;
        reduceMotion_ = false;
    }
    clock.Restart();
    transactions_.clear();
    openTransactions = 0;
    unbalancedCommits = 0;
    // This is a new object, so a reference to the application taken before the reset no longer
    // refers to the current one.
    app = std::make_shared<ModelApplication>(classes_.at("NSApplication").get());
    // Version 15 also hides the glass class until a caller chooses 26 or later.
    SetOperatingSystem(15);
    ResetServices(*this);
}

void World::StandInForNoWindowSystem() {
    SetOperatingSystem(std::nullopt);
    SetWindowSystem(false);
}

void World::SetWindowSystem(bool present) {
    std::lock_guard lock(factsMutex_);
    windowSystem_ = present;
}

// An absent version counts as an older system and hides the glass class too.
void World::SetOperatingSystem(std::optional<int64_t> major) {
    std::lock_guard lock(factsMutex_);
    osMajor_ = major;
    // The glass class ships with macOS 26; on older systems looking it up by name finds nothing.
    if (major && *major >= 26) {
        hidden_.erase("NSGlassEffectView");
    } else {
        hidden_.insert("NSGlassEffectView");
    }
}

void World::Check(std::string_view operation) {
    // Quick way out without the lock, for the usual case of no planned faults. The acquire pairs
    // with the release store in RaiseOn.
    if (!anyFaults_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(factsMutex_);
    auto it = faults_.find(operation);
    if (it == faults_.end()) return;
    // Copied because the next line may erase the entry, while the throw still needs its name and
    // reason.
    Fault fault = it->second;
    // With 2 remaining, the first call leaves 1 and the second reaches 0 and drops the entry, so
    // two calls throw. A count that starts at zero or below is never lowered, so that fault
    // repeats until it is replaced or the world is reset.
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    if (faults_.empty()) anyFaults_.store(false, std::memory_order_release);
    lock.unlock();
    throw PlatformException(fault.name, fault.reason);
}

// A second fault for the same operation replaces the first, along with its remaining count.
void World::RaiseOn(const std::string& operation, std::string name,
                    std::optional<std::string> reason, int times) {
    std::lock_guard lock(factsMutex_);
    faults_[operation] = Fault{std::move(name), std::move(reason), times};
    anyFaults_.store(true, std::memory_order_release);
}

void World::SetAccessibility(bool reduceTransparency, bool reduceMotion) {
    std::lock_guard lock(factsMutex_);
    reduceTransparency_ = reduceTransparency;
    reduceMotion_ = reduceMotion;
}

std::optional<int64_t> World::OsMajor() const {
    std::lock_guard lock(factsMutex_);
    return osMajor_;
}

bool World::WindowSystem() const {
    std::lock_guard lock(factsMutex_);
    return windowSystem_;
}

bool World::ReduceTransparency() const {
    std::lock_guard lock(factsMutex_);
    return reduceTransparency_;
}

bool World::ReduceMotion() const {
    std::lock_guard lock(factsMutex_);
    return reduceMotion_;
}

}  // namespace kv::model

/*
 * Swaps method implementations on run-time classes so that a held window's glass keeps its active
 * look while focus is elsewhere. HoldActiveLook registers the window, installs the replacements
 * through OverrideSel and then sends one refresh. From then on the platform's messages reach the
 * KV functions, which either answer for a held window or pass the message to the implementation
 * saved in origImps. Replacements sit on classes, so they also run for windows that are not held.
 * The refreshing and forcing flags are up only during the refresh.
 */
#include "core/appearance_overrides.h"

#include <algorithm>

#include "core/glass_probe_rules.h"
#include "platform/services.h"

namespace kv {

using platform::Class;
using platform::Imp;
using platform::MsgArgs;
using platform::MsgValue;
using platform::Object;

OverrideState& Overrides() {
    static OverrideState state;
    return state;
}

bool AsBool(const MsgValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&value)) return *i != 0;
    return false;
}

// Compares through a locked pointer, so a new object at a closed window's address does not match.
// Each call also drops the expired entries.
bool IsHeld(const Object* window) {
    if (window == nullptr) return false;
    auto& held = Overrides().heldWindows;
    std::erase_if(held, [](const std::weak_ptr<Object>& w) { return w.expired(); });
    return std::any_of(held.begin(), held.end(),
                       [&](const std::weak_ptr<Object>& w) { return w.lock().get() == window; });
}

// The made implementation does not depend on the class, so a subclass that inherits it returns the
// very same Imp, which OverrideSel relies on. The selector is captured because the replacement
// needs it to find the original and to count.
Imp ReplacementImp(Replacement replacement, const std::string& selector) {
    static std::map<std::pair<Replacement, std::string>, Imp> made;
    Imp& imp = made[{replacement, selector}];
    if (imp) return imp;
    using Fn = MsgValue (*)(Object&, const std::string&, MsgArgs);
    Fn fn = nullptr;
    switch (replacement) {
        case Replacement::AppearsActive:
            fn = KVAppearsActive;
            break;
        case Replacement::WindowChangedKeyState:
            fn = KVWindowChangedKeyState;
            break;
        case Replacement::ForcedKey:
            fn = KVForcedKey;
            break;
        case Replacement::ForcedAppActive:
            fn = KVForcedAppActive;
            break;
        case Replacement::Miniaturize:
            fn = KVMiniaturize;
            break;
    }
    imp = platform::MakeImp(
        [fn, selector](Object& self, MsgArgs args) { return fn(self, selector, args); });
    return imp;
}

void OverrideSel(Class* cls, const std::string& selector, Replacement replacement,
                 ReturnKind kind) {
    if (cls == nullptr) return;
    auto& state = Overrides();
    const ImpKey key{cls, selector};
    // A second pass would save the replacement as the original, and passing a message on would
    // then call itself.
    if (state.origImps.count(key) != 0) return;
    const auto method = cls->InstanceMethod(selector);
    if (!method) return;
    const std::string returnType = MethodReturnType(method->types);
    // In Objective-C type encoding, B is a C++ bool and c a signed char, the two forms BOOL takes.
    // Any other return type leaves the method alone, since the replacement could not answer in its
    // place.
    if (kind == ReturnKind::Boolean && returnType != "B" && returnType != "c") return;
    if (kind == ReturnKind::Void && returnType != "v") return;
    const Imp imp = ReplacementImp(replacement, selector);
    // A superclass already carries this replacement. OrigImpFor finds that class's saved original
    // by walking up, so nothing is installed here.
    if (method->imp == imp) return;
    Imp saved;
    // AddMethod succeeds only when the class has no implementation of its own; otherwise the
    // method is replaced and the previous one comes back.
    if (cls->AddMethod(selector, imp, method->types)) {
        saved = method->imp;  // inherited: the superclass keeps its own
    } else {
        saved = cls->ReplaceMethod(selector, imp, method->types);
    }
    state.origImps[key] = saved;
    state.overridden.push_back(cls->Name() + "." + selector);
}

// Walks from the object's own class upwards, because the replacement may have been installed on an
// ancestor: for an instance of B derived from A, with only A replaced, B misses and A's entry is
// returned.
Imp OrigImpFor(const Object& object, const std::string& selector) {
    const auto& saved = Overrides().origImps;
    for (const Class* c = object.GetClass(); c != nullptr; c = c->Superclass()) {
        auto it = saved.find(ImpKey{c, selector});
        if (it != saved.end()) return it->second;
    }
    return nullptr;
}

namespace {

MsgValue PassBool(Object& self, const std::string& selector, MsgArgs args) {
    const Imp orig = OrigImpFor(self, selector);
    return orig ? orig->fn(self, args) : MsgValue{false};
}

MsgValue PassVoid(Object& self, const std::string& selector, MsgArgs args) {
    const Imp orig = OrigImpFor(self, selector);
    if (orig) orig->fn(self, args);
    return {};
}

void Count(const std::string& name) {
    ++Overrides().asks[name];
}

}  // namespace

MsgValue KVAppearsActive(Object& self, const std::string& selector, MsgArgs args) {
    if (IsHeld(&self)) {
        Count(selector);
        return true;
    }
    return PassBool(self, selector, args);
}

// Swallows the key-state change for a held window that is not truly active, as the original would
// otherwise let the glass go inactive. A refresh goes through, as do views without a window and
// windows that are not held.
MsgValue KVWindowChangedKeyState(Object& self, const std::string& selector, MsgArgs args) {
    const auto& state = Overrides();
    if (!state.refreshing) {
        auto* view = dynamic_cast<platform::View*>(&self);
        const platform::WindowRef window = view ? view->GetWindow() : nullptr;
        if (window && IsHeld(window.get())) {
            // isKeyWindow and isActive are themselves replaced, but forcing is down whenever
            // refreshing is, so both give their real answers here.
            const bool key = AsBool(window->Send("isKeyWindow"));
            const bool active = key && AsBool(platform::SharedApplication()->Send("isActive"));
            if (!active) {
                Count("skipped _windowChangedKeyState");
                return {};
            }
        }
    }
    return PassVoid(self, selector, args);
}

MsgValue KVForcedKey(Object& self, const std::string& selector, MsgArgs args) {
    if (Overrides().forcing && IsHeld(&self)) {
        Count("refresh " + selector);
        return true;
    }
    return PassBool(self, selector, args);
}

// The application is no window, so IsHeld cannot narrow this one; the forcing flag alone limits
// the false answer to the refresh.
MsgValue KVForcedAppActive(Object& self, const std::string& selector, MsgArgs args) {
    if (Overrides().forcing) {
        Count("refresh NSApp." + selector);
        return true;
    }
    return PassBool(self, selector, args);
}

bool IsGlassView(const platform::View& view) {
    const Class* glass = platform::LookUpClass(std::string(kGlassViewClass));
    return glass != nullptr && view.GetClass()->IsSubclassOf(glass);
}

// Stops at the first glass view on each branch, so glass nested in glass is not listed. Depths 0
// to 8 are visited.
void CollectGlassViews(const platform::ViewRef& view, std::vector<platform::ViewRef>& list,
                       int depth) {
    if (!view || depth > 8) return;
    if (IsGlassView(*view)) {
        list.push_back(view);
        return;
    }
    for (const auto& sub : view->Subviews()) CollectGlassViews(sub, list, depth + 1);
}

// Unlike CollectGlassViews, goes on below a match, since inner views can handle the message too.
// Depths 0 to 6 are visited.
void CollectKeyStateViews(const platform::ViewRef& view, std::vector<platform::ViewRef>& list,
                          int depth) {
    if (!view || depth >= 7) return;
    if (view->GetClass()->Name().find("GlassEffectView") != std::string::npos &&
        view->RespondsTo(std::string(kWindowChangedKeyState))) {
        list.push_back(view);
    }
    for (const auto& sub : view->Subviews()) CollectKeyStateViews(sub, list, depth + 1);
}

void HoldActiveLook(const platform::WindowRef& window) {
    auto& state = Overrides();
    // Holding the same window again adds no second entry, but the refresh below still runs.
    if (!IsHeld(window.get())) state.heldWindows.push_back(window);
    Class* windowClass = window->GetClass();
    for (std::string_view selector : kAppearanceSelectors) {
        OverrideSel(windowClass, std::string(selector), Replacement::AppearsActive,
                    ReturnKind::Boolean);
    }
    std::vector<platform::ViewRef> glassViews;
    CollectGlassViews(window->ContentView(), glassViews, 0);
    std::vector<platform::ViewRef> keyStateViews;
    for (const auto& glass : glassViews) CollectKeyStateViews(glass, keyStateViews, 0);
    const std::string changed(kWindowChangedKeyState);
    for (const auto& view : keyStateViews) {
        OverrideSel(view->GetClass(), changed, Replacement::WindowChangedKeyState,
                    ReturnKind::Void);
    }
    OverrideSel(windowClass, "isKeyWindow", Replacement::ForcedKey, ReturnKind::Boolean);
    OverrideSel(windowClass, "isMainWindow", Replacement::ForcedKey, ReturnKind::Boolean);
    OverrideSel(platform::SharedApplication()->GetClass(), "isActive", Replacement::ForcedAppActive,
                ReturnKind::Boolean);

    // The refresh makes the glass adopt the active look now rather than at the next focus change.
    struct Flags {
        // The destructor lowers both flags even if a send throws; left up, the application would
        // go on claiming to be active.
        OverrideState& s;
        explicit Flags(OverrideState& st) : s(st) { s.refreshing = s.forcing = true; }
        ~Flags() { s.refreshing = s.forcing = false; }
    } flags(state);
    // Sent last, when every getter is in place: KVWindowChangedKeyState lets it through, and the
    // original sees a key window in an active application.
    for (const auto& view : keyStateViews) view->Send(changed);
}

}  // namespace kv

// Key focus: the window's and the application's active state, the appearance getters that follow
// them, the glass's recomputation when they change, and the notifications that report it.
#include "platform/model/model_objects.h"
#include "platform/model/services.h"

namespace kv::model {

namespace {

// Walks the tree depth first, parents before children, with an explicit stack. For a root with
// subviews A and B, where A holds C, the order is root, A, C, B.
std::vector<ViewRef> KeyStateViews(const ViewRef& root) {
    std::vector<ViewRef> found;
    std::vector<ViewRef> stack{root};
    while (!stack.empty()) {
        ViewRef view = stack.back();
        stack.pop_back();
        if (!view) continue;
        if (view->RespondsTo("_windowChangedKeyState")) found.push_back(view);
        // Each view in the tree must be a ModelView, as the cast result is used unchecked.
        auto subs = std::dynamic_pointer_cast<ModelView>(view)->subviews;
        // Pushed in reverse so that the first subview is popped first.
        stack.insert(stack.end(), subs.rbegin(), subs.rend());
    }
    return found;
}

// The views are collected before the first message goes out, so a handler that changes the tree
// cannot disturb the walk, and the references keep the views alive meanwhile.
void TellKeyStateChanged(ModelWindow& window) {
    if (!window.contentView) return;
    for (const auto& view : KeyStateViews(window.contentView)) view->Send("_windowChangedKeyState");
}

}  // namespace

// The getters send isKeyWindow, isMainWindow and isActive instead of reading fields, so a replaced
// method on the window or the application changes their answers too.
void InstallFocusMethods(World& world) {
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
        // The function pointer is captured by value because the table is gone once this function
        // returns. In the encoding, `c` is a char-sized BOOL result, with self at offset 0 and the
        // selector at 8.
        window->AddMethod(selector, MakeImp([answer = answer](Object& self, MsgArgs) -> MsgValue {
                              return answer(self);
                          }),
                          "c16@0:8");
    }
}

void PostNotification(std::string_view name, const Object* object) {
    Services().centre.Post(name, object);
}

void PostWindowWillClose(ModelWindow& window) {
    PostNotification(kWindowWillCloseNotification, &window);
}

// Key and main move together here. Setting the state a window already has sends no message and
// posts nothing.
void SetWindowKey(const std::shared_ptr<ModelWindow>& window, bool key) {
    if (window->key == key) return;
    window->key = key;
    window->main = key;
    // The state is set first because the glass views ask the window for it while handling this
    // message; observers come last and so find the look already recomputed.
    TellKeyStateChanged(*window);
    PostNotification(key ? kWindowDidBecomeKeyNotification : kWindowDidResignKeyNotification,
                     window.get());
}

// Leaves the windows' own key state alone, so a key window regains its active look when the
// application becomes active again.
void SetApplicationActive(bool active) {
    auto& world = World::Get();
    if (world.app->active == active) return;
    world.app->active = active;
    // Iterates over a copy, since a view's handler may open or close windows.
    for (auto& w : std::vector(world.windows)) TellKeyStateChanged(*w);
    PostNotification(active ? kAppDidBecomeActiveNotification : kAppDidResignActiveNotification,
                     world.app.get());
}

void EndLiveResize(const std::shared_ptr<ModelWindow>& window) {
    PostNotification(kWindowDidEndLiveResizeNotification, window.get());
}

}  // namespace kv::model

namespace kv::platform {

using model::Services;
using model::World;

ObjectRef SharedApplication() {
    return World::Get().app;
}

// The notification itself is dropped, so a handler that needs the sender must capture it.
ObserverToken AddObserver(std::string_view name, const Object* object,
                          std::function<void()> handler) {
    return Services().centre.AddObserver(
        name, object, [handler = std::move(handler)](const model::Notification&) { handler(); });
}

// The cast is unchecked: the token must be one that AddObserver returned.
void RemoveObserver(const ObserverToken& token) {
    Services().centre.RemoveObserver(std::static_pointer_cast<model::ObserverRegistration>(token));
}

}  // namespace kv::platform

// Minimising: the window's miniaturize: with a record of what the dock showed, the window's number
// and background, and the image view a dock picture is shown in.
#include "platform/model/model_objects.h"
#include "platform/model/services.h"

namespace kv::model {

namespace {

// Takes the dock snapshot between the notification and the flag. Changes that observers make
// during the notification therefore show in the snapshot, and they still see the window as not
// miniaturized. A repeated call returns early, with no second notification or snapshot.
MsgValue WindowMiniaturize(Object& self, MsgArgs) {
    auto& window = As<ModelWindow>(self);
    if (Miniaturized(window)) return {};
    PostNotification(kWindowWillMiniaturizeNotification, &window);
    DockSnapshot shot;
    if (window.contentView && !window.contentView->subviews.empty()) {
        auto& top = window.contentView->subviews.back();
        shot.topSubviewClass = top->GetClass()->Name();
        if (const MsgValue* image = Lookup(*top, "image")) {
            if (auto* obj = std::get_if<ObjectRef>(image); obj && *obj) {
                // The cast relies on "image" holding a ModelImage, as CreateImageView stores it.
                shot.pictureSource = As<ModelImage>(**obj).image->source;
            }
        }
    }
    shot.background = WindowBackgroundColor(window);
    if (window.contentView) {
        // Walks the whole tree from the content view down, so one hidden glass view at any depth
        // sets the flag.
        std::vector<ModelView*> stack{window.contentView.get()};
        while (!stack.empty()) {
            ModelView* v = stack.back();
            stack.pop_back();
            if (v->IsKindOf("NSGlassEffectView") && v->hidden) shot.glassHidden = true;
            for (auto& sub : v->subviews) stack.push_back(sub.get());
        }
    }
    Services().dockSnapshots.push_back(shot);
    window.values["miniaturized"] = true;
    return {};
}

}  // namespace

void InstallMinimizeMethods(World& world) {
    auto* window = world.DefineBuiltinClass("NSWindow", "NSResponder");
    window->AddMethod("miniaturize:", MakeImp(WindowMiniaturize), "v24@0:8@16");

    world.DefineBuiltinClass("NSImageView", "NSView");
    world.DefineBuiltinClass("NSImage", "NSObject");
}

// The flag is cleared before the notification, so observers already find the window restored. A
// window that is not miniaturized sends nothing.
void Deminiaturize(const std::shared_ptr<ModelWindow>& window) {
    if (!Miniaturized(*window)) return;
    window->values["miniaturized"] = false;
    PostNotification(kWindowDidDeminiaturizeNotification, window.get());
}

bool Miniaturized(const ModelWindow& window) {
    auto it = window.values.find("miniaturized");
    // A missing entry means not miniaturized; the entry must hold a bool, or std::get throws.
    return it != window.values.end() && std::get<bool>(it->second);
}

}  // namespace kv::model

namespace kv::platform {

using model::Services;
using model::World;

bool IsMiniaturized(Window& window) {
    World::Get().Check("isMiniaturized");
    return model::Miniaturized(dynamic_cast<model::ModelWindow&>(window));
}

int64_t WindowNumber(Window& window) {
    // A reference into the store, so the number assigned on first request stays with the window:
    // if the counter stands at 7, this window keeps 7 and the next one asked gets 8.
    MsgValue& number = model::Store(window).values["windowNumber"];
    if (!std::holds_alternative<int64_t>(number)) number = Services().nextWindowNumber++;
    return std::get<int64_t>(number);
}

std::optional<Color> WindowBackgroundColor(Window& window) {
    const MsgValue* colour = model::Lookup(window, "backgroundColor");
    if (colour == nullptr) return Color{0.93, 0.93, 0.93, 1};  // the system's window background
    if (const auto* c = std::get_if<Color>(colour)) return *c;
    // An entry without a colour means the background was cleared, unlike a missing entry, which
    // gives the default above.
    return std::nullopt;
}

void SetWindowBackgroundColor(Window& window, const std::optional<Color>& color) {
    World::Get().Check("setBackgroundColor:");
    // Clearing stores an empty value and keeps the key, since without an entry the getter would
    // report the default grey.
    model::Store(window).values["backgroundColor"] = color ? MsgValue{*color} : MsgValue{};
}

ViewRef CreateImageView(const Rect& frame, const ImageRef& image) {
    auto& world = World::Get();
    ViewRef view = CreateView(world.FindClass("NSImageView"), frame);
    view->SetWantsLayer(true);
    auto& values = model::Store(*view).values;
    // Wrapped as an object because WindowMiniaturize reads the picture's source back through this
    // entry.
    values["image"] =
        ObjectRef(std::make_shared<model::ModelImage>(world.FindClass("NSImage"), image));
    values["imageScaling"] = int64_t{1};
    return view;
}

}  // namespace kv::platform

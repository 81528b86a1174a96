// Views and windows of the model: frames, autoresizing, layer backing, subview order, hit testing.
#include <algorithm>

#include "platform/model/model.h"
#include "platform/model/services.h"

namespace kv::platform {

ViewRef CreateView(Class* viewClass, const Rect& frame) {
    auto& world = model::World::Get();
    world.Check("initWithFrame:");
    if (viewClass == nullptr || !viewClass->IsSubclassOf(world.FindClass("NSView"))) {
        throw PlatformException("NSInvalidArgumentException", "class is not a view class");
    }
    // Glass parts are added once make_shared has returned, not in the constructor:
    // shared_from_this needs an object that a shared_ptr already owns.
    auto view = std::make_shared<model::ModelView>(viewClass, frame);
    if (const Class* glass = world.FindClass("NSGlassEffectView");
        glass && viewClass->IsSubclassOf(glass)) {
        model::BuildGlassInnards(*view);
    }
    return view;
}

// The address is compared only as a number against the keys of liveViews, so a stale or made-up
// value yields nullptr and is never dereferenced.
ViewRef LiveViewAt(uint64_t address) {
    auto& live = model::World::Get().liveViews;
    auto it = live.find(address);
    if (it == live.end()) return nullptr;
    return it->second->Self();
}

uint64_t WindowIdentity(const Window& window) {
    return model::AddressOf(&window);
}

}  // namespace kv::platform

namespace kv::model {

namespace {
void Check(const char* operation) {
    World::Get().Check(operation);
}

// Every ModelView has the vibrancy methods in C++, so those methods test the class on each call
// and raise here what the run time would: for a plain NSView, "-[NSView setMaterial:]:
// unrecognized selector sent to instance".
[[noreturn]] void Unrecognized(const ModelView& view, const std::string& selector) {
    throw PlatformException("NSInvalidArgumentException",
                            "-[" + view.GetClass()->Name() + " " + selector +
                                "]: unrecognized selector sent to instance");
}
}  // namespace

ModelView::ModelView(Class* cls, const Rect& f) : ModelObject(cls), frame(f) {
    // The registry holds a raw pointer and so doesn't keep the view alive; the destructor erases
    // the entry, which therefore lasts exactly as long as the object.
    World::Get().liveViews[AddressOf(this)] = this;
    if (IsVisualEffect()) {
        material = 0;
        state = 0;  // follows the window's active state
    }
}

ModelView::~ModelView() {
    World::Get().liveViews.erase(AddressOf(this));
}

bool ModelView::IsVisualEffect() const {
    return IsKindOf("NSVisualEffectView");
}

// Only a content view is given an ownerWindow, by CreateWindow; a deeper view finds its window by
// climbing the superviews. A detached tree, or one whose window has closed, gives nullptr.
WindowRef ModelView::GetWindow() const {
    Check("window");
    for (const ModelView* v = this; v != nullptr;) {
        if (auto w = v->ownerWindow.lock()) return w;
        auto parent = v->superview.lock();
        v = parent.get();
    }
    return nullptr;
}

// Returns a copy ordered back to front, so a caller can add or remove subviews while walking the
// result.
std::vector<ViewRef> ModelView::Subviews() const {
    Check("subviews");
    return {subviews.begin(), subviews.end()};
}

Rect ModelView::Frame() const {
    return frame;
}

void ModelView::SetFrame(const Rect& f) {
    Check("setFrame:");
    // The deltas must be taken before frame is overwritten. Subviews grow by the difference, not
    // in proportion: when the width goes from 800 to 1000, a width-sizable subview of 780 becomes
    // 980 and its origin stays put.
    double dw = f.size.width - frame.size.width;
    double dh = f.size.height - frame.size.height;
    frame = f;
    if (layer) {
        Size before = layer->bounds.size;
        layer->bounds = {{0, 0}, f.size};
        layer->position = f.origin;
        layer->ResizeSublayers(before);
    }
    // A pure move ends here, because subview frames are relative to this view.
    if (dw == 0 && dh == 0) return;
    for (auto& sub : subviews) {
        Rect r = sub->frame;
        if ((sub->autoresizingMask & kWidthSizable) != 0) r.size.width += dw;
        if ((sub->autoresizingMask & kHeightSizable) != 0) r.size.height += dh;
        // Recurses through SetFrame so that the subview's own layer and subviews follow. An
        // unchanged frame is skipped, and with it the whole subtree.
        if (r != sub->frame) sub->SetFrame(r);
    }
}

Rect ModelView::Bounds() const {
    return {{0, 0}, frame.size};
}

void ModelView::SetWantsLayer(bool wants) {
    Check("setWantsLayer:");
    // Passing false does not drop an existing layer, and a second true keeps the one already
    // there.
    if (!wants || layer) return;
    layer = std::make_shared<ModelLayer>(World::Get().FindClass("CALayer"));
    layer->backsView = true;
    // With the anchor at the corner, position equals the frame's origin, which SetFrame relies on.
    // For a 100 x 50 frame at (10, 20) it is (10, 20); a centred anchor would need (60, 45).
    layer->anchorPoint = {0, 0};
    layer->bounds = {{0, 0}, frame.size};
    layer->position = frame.origin;
}

LayerRef ModelView::GetLayer() const {
    return layer;
}

void ModelView::SetAutoresizingMask(uint32_t mask) {
    autoresizingMask = mask;
}

uint32_t ModelView::AutoresizingMask() const {
    return autoresizingMask;
}

void ModelView::AddSubview(const ViewRef& view, ViewPosition position, const ViewRef& relativeTo) {
    Check("addSubview:positioned:relativeTo:");
    auto child = std::dynamic_pointer_cast<ModelView>(view);
    if (!child) throw PlatformException("NSInvalidArgumentException", "not a view");
    // Starts at this view itself, so adding a view to itself is refused as well as adding one of
    // its ancestors. Both checks come before any change to the tree.
    for (const ModelView* v = this; v != nullptr; v = v->superview.lock().get()) {
        if (v == child.get()) {
            throw PlatformException("NSInvalidArgumentException", "a view cannot contain itself");
        }
    }
    // Detaching comes before the insertion point is computed: when the old parent is this view,
    // the erase would invalidate that iterator. It also makes adding an existing subview again a
    // reorder, not a duplicate.
    if (auto old = child->superview.lock()) {
        std::erase(old->subviews, child);
    }
    auto at = position == ViewPosition::kBelow ? subviews.begin() : subviews.end();
    // A relativeTo that isn't among the subviews leaves the back or front default in place. With
    // [A, B], adding C below B or above A gives [A, C, B] either way.
    if (relativeTo) {
        auto it = std::find(subviews.begin(), subviews.end(), relativeTo);
        if (it != subviews.end()) at = position == ViewPosition::kBelow ? it : it + 1;
    }
    subviews.insert(at, child);
    child->superview = Self();
}

void ModelView::RemoveFromSuperview() {
    Check("removeFromSuperview");
    auto keep = Self();  // the superview may hold the last reference
    if (auto parent = superview.lock()) std::erase(parent->subviews, keep);
    superview.reset();
}

void ModelView::SetAppearanceNamed(const std::string& name) {
    Check("setAppearance:");
    appearance = name;
}

void ModelView::SetMaterial(int64_t m) {
    Check("setMaterial:");
    if (!IsVisualEffect()) Unrecognized(*this, "setMaterial:");
    material = m;
}

int64_t ModelView::Material() const {
    if (!IsVisualEffect()) Unrecognized(*this, "material");
    return material;
}

void ModelView::SetBlendingMode(int64_t mode) {
    Check("setBlendingMode:");
    if (!IsVisualEffect()) Unrecognized(*this, "setBlendingMode:");
    blendingMode = mode;
}

void ModelView::SetState(int64_t s) {
    Check("setState:");
    if (!IsVisualEffect()) Unrecognized(*this, "setState:");
    state = s;
}

int64_t ModelView::State() const {
    if (!IsVisualEffect()) Unrecognized(*this, "state");
    return state;
}

void ModelView::ClearMaskImage() {
    Check("setMaskImage:");
    if (!IsVisualEffect()) Unrecognized(*this, "setMaskImage:");
    hasMaskImage = false;
}

ViewRef ModelWindow::ContentView() const {
    Check("contentView");
    return contentView;
}

Rect ModelWindow::Frame() const {
    return frame;
}

double ModelWindow::BackingScaleFactor() const {
    Check("backingScaleFactor");
    return backingScale;
}

std::shared_ptr<ModelWindow> World::CreateWindow(Size contentSize, double scale, double titleBar) {
    auto window = std::make_shared<ModelWindow>(FindClass("NSWindow"));
    // The window's frame includes the title bar: content of 800 x 600 with a title bar of 28 gives
    // a frame of 800 x 628.
    window->frame = {{100, 100}, {contentSize.width, contentSize.height + titleBar}};
    window->backingScale = scale;
    auto content = std::make_shared<ModelView>(FindClass("NSView"), Rect{{0, 0}, contentSize});
    content->SetWantsLayer(true);
    // The window owns its content view and the link back is weak, so the two don't keep each other
    // alive.
    content->ownerWindow = window;
    window->contentView = content;
    windows.push_back(window);
    return window;
}

// Needs a window that is still open, since CloseWindow drops the content view used here. Both
// sizable flags keep the web view filling the content through ResizeContent.
std::shared_ptr<ModelView> World::AddWebContent(const std::shared_ptr<ModelWindow>& window) {
    auto& content = window->contentView;
    auto web = std::make_shared<ModelView>(FindClass("WKWebView"), content->Bounds());
    web->SetWantsLayer(true);
    web->SetAutoresizingMask(kWidthSizable | kHeightSizable);
    content->AddSubview(web, ViewPosition::kAbove, nullptr);
    return web;
}

void World::ResizeContent(const std::shared_ptr<ModelWindow>& window, Size size) {
    // The title bar's height isn't stored, so it is recovered before either frame changes: 628 -
    // 600 = 28, and new content 500 high gives a frame of 528.
    double titleBar = window->frame.size.height - window->contentView->frame.size.height;
    window->frame.size = {size.width, size.height + titleBar};
    window->contentView->SetFrame({{0, 0}, size});
}

void World::CloseWindow(const std::shared_ptr<ModelWindow>& window) {
    // Posted first, so that handlers still find the content view and its window. Clearing
    // ownerWindow afterwards makes GetWindow return nullptr for a content view that someone else
    // still holds.
    PostWindowWillClose(*window);
    if (window->contentView) window->contentView->ownerWindow.reset();
    window->contentView.reset();
    std::erase(windows, window);
}

ViewRef World::HitTest(const std::shared_ptr<ModelWindow>& window, Point point) {
    if (!window->contentView) return nullptr;
    // Sent as a message so that a hitTest: replaced in the class's method table takes effect. A
    // result that is not an object, or not a view, becomes nullptr.
    MsgValue hit = window->contentView->Send("hitTest:", {point});
    auto* obj = std::get_if<ObjectRef>(&hit);
    return obj != nullptr ? std::dynamic_pointer_cast<View>(*obj) : nullptr;
}

}  // namespace kv::model

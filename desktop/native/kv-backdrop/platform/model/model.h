// In-memory model of the window system behind the platform interface: deterministic, inspectable,
// driven by tests through World. Everything lives on the main thread, apart from the process-level
// facts that the real system answers on any thread (version, accessibility, class look-up).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/platform.h"

namespace kv::model {

using namespace kv::platform;

class ModelClass final : public Class {
  public:
    ModelClass(std::string name, Class* superclass) : name_(std::move(name)), super_(superclass) {}
    const std::string& Name() const override { return name_; }
    Class* Superclass() const override { return super_; }
    std::vector<Method> MethodList() const override { return methods_; }
    std::optional<Method> InstanceMethod(const std::string& selector) const override;
    bool AddMethod(const std::string& selector, Imp imp, const std::string& types) override;
    Imp ReplaceMethod(const std::string& selector, Imp imp, const std::string& types) override;

  private:
    std::string name_;
    Class* super_;
    std::vector<Method> methods_;
};

// The shared clock of animations, presentation values and timed work, in seconds. Virtual, it
// moves only when stepped; in real time it is the monotonic wall clock at every read, however long
// the host stayed idle. Readable from any thread: other threads stamp work they post with it.
class Clock {
  public:
    static constexpr double kStart = 1000.0;

    double Now() const;
    // Never moves the clock backwards; in real time it jumps ahead and keeps running from there.
    void StepTo(double seconds);
    void SetRealTime(bool on);
    bool RealTime() const { return realTime_.load(std::memory_order_acquire); }
    // Back to the start time, keeping the mode.
    void Restart();

  private:
    std::atomic<bool> realTime_{false};
    // Virtual: the time itself. Real time: what to add to the monotonic wall clock.
    std::atomic<double> value_{kStart};
};

struct Fault {
    std::string name;
    std::optional<std::string> reason;
    int remaining = 1;  // < 0: every time
};

class ModelLayer;
class ModelView;
class ModelWindow;

// Common base: every model object has a class and a key-value store for properties that only
// exist by name (the glass view's tint colour and corner radius, for instance).
class ModelObject {
  public:
    explicit ModelObject(Class* cls) : cls_(cls) {}
    Class* cls_;
    std::map<std::string, MsgValue> values;
};

class ModelView final : public View, public ModelObject {
  public:
    explicit ModelView(Class* cls, const Rect& frame);
    ~ModelView() override;
    Class* GetClass() const override { return cls_; }
    WindowRef GetWindow() const override;
    ViewRef Superview() const override { return superview.lock(); }
    std::vector<ViewRef> Subviews() const override;
    Rect Frame() const override;
    void SetFrame(const Rect& frame) override;
    Rect Bounds() const override;
    void SetWantsLayer(bool wants) override;
    LayerRef GetLayer() const override;
    void SetAutoresizingMask(uint32_t mask) override;
    uint32_t AutoresizingMask() const override;
    void AddSubview(const ViewRef& view, ViewPosition position, const ViewRef& relativeTo) override;
    void RemoveFromSuperview() override;
    void SetAppearanceNamed(const std::string& name) override;
    void SetMaterial(int64_t material) override;
    int64_t Material() const override;
    void SetBlendingMode(int64_t mode) override;
    void SetState(int64_t state) override;
    int64_t State() const override;
    void ClearMaskImage() override;

    bool IsVisualEffect() const;
    std::shared_ptr<ModelView> Self() {
        return std::static_pointer_cast<ModelView>(shared_from_this());
    }

    // Plain state; changes go through the methods above so autoresizing and layers follow.
    Rect frame;
    std::weak_ptr<ModelView> superview;
    std::vector<std::shared_ptr<ModelView>> subviews;
    std::weak_ptr<ModelWindow> ownerWindow;  // set only on a window's content view
    std::shared_ptr<ModelLayer> layer;
    uint32_t autoresizingMask = 0;
    std::string appearance;
    int64_t material = 0;
    int64_t blendingMode = 1;
    int64_t state = 0;
    bool hasMaskImage = false;
    bool hidden = false;
};

class ModelWindow final : public Window, public ModelObject {
  public:
    explicit ModelWindow(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    ViewRef ContentView() const override;
    Rect Frame() const override;
    double BackingScaleFactor() const override;

    Rect frame;
    double backingScale = 2.0;
    std::shared_ptr<ModelView> contentView;
    bool key = false;
    bool main = false;
};

class ModelApplication final : public Object, public ModelObject {
  public:
    explicit ModelApplication(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    bool active = true;
    int deactivations = 0;
};

struct AnimationEntry {
    std::string key;
    AnimationRef animation;
    double start = 0;  // clock time at which it begins
};

class ModelLayer final : public Layer, public ModelObject {
  public:
    explicit ModelLayer(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    LayerRef Superlayer() const override { return superlayer.lock(); }
    std::vector<LayerRef> Sublayers() const override;
    void AddSublayer(const LayerRef& layer) override;
    void RemoveFromSuperlayer() override;
    LayerRef Mask() const override { return mask; }
    void SetMask(const LayerRef& mask) override;
    Rect Bounds() const override { return bounds; }
    void SetBounds(const Rect& bounds) override;
    Point Position() const override { return position; }
    void SetPosition(const Point& position) override;
    Point AnchorPoint() const override { return anchorPoint; }
    void SetAnchorPoint(const Point& anchor) override;
    Rect Frame() const override;
    void SetFrame(const Rect& frame) override;
    double CornerRadius() const override { return cornerRadius; }
    void SetCornerRadius(double radius) override;
    void SetMasksToBounds(bool masks) override;
    double ContentsScale() const override { return contentsScale; }
    void SetContentsScale(double scale) override;
    void SetBackgroundColor(const std::optional<Color>& color) override;
    std::optional<Color> BackgroundColor() const override { return backgroundColor; }
    void SetBorderColor(const std::optional<Color>& color) override;
    void SetBorderWidth(double width) override;
    float Opacity() const override { return opacity; }
    void SetOpacity(float opacity) override;
    void SetZPosition(double z) override;
    void SetAutoresizingMask(uint32_t mask) override;
    void SetShadowColor(const std::optional<Color>& color) override;
    void SetShadowOpacity(float opacity) override;
    void SetShadowRadius(double radius) override;
    void SetShadowOffset(const Size& offset) override;
    void DisableActionsFor(const std::vector<std::string>& keys) override;
    std::vector<std::string> AnimationKeys() const override;
    AnimationRef AnimationForKey(const std::string& key) const override;
    void AddAnimation(const AnimationRef& animation, const std::string& key) override;
    void RemoveAnimation(const std::string& key) override;
    LayerRef PresentationLayer() const override;
    double ConvertTimeFromRoot(double t) const override { return t; }

    std::shared_ptr<ModelLayer> Self() {
        return std::static_pointer_cast<ModelLayer>(shared_from_this());
    }
    // The value of an animatable key path ("bounds", "bounds.size", "position", "opacity", ...).
    std::optional<AnimValue> ValueFor(const std::string& keyPath) const;
    void ApplyValue(const std::string& keyPath, const AnimValue& value);
    // Removes finished animations and marks the layer as drawn (it then has a presentation layer).
    void Render(double now);
    // The earliest time Render(now) would change something, for this layer and those below it.
    void NextRenderDue(double now, std::optional<double>& due) const;
    // Applies each sublayer's autoresizing mask after this layer's size changed from `oldSize`,
    // as a layout pass does: no implicit animation.
    void ResizeSublayers(const Size& oldSize);

    Rect bounds;
    Point position;
    Point anchorPoint{0.5, 0.5};
    double cornerRadius = 0;
    bool masksToBounds = false;
    double contentsScale = 1.0;
    std::optional<Color> backgroundColor;
    std::optional<Color> borderColor;
    double borderWidth = 0;
    float opacity = 1.0f;
    double zPosition = 0;
    uint32_t autoresizingMask = 0;
    std::optional<Color> shadowColor;
    float shadowOpacity = 0;
    double shadowRadius = 3;
    Size shadowOffset{0, -3};
    std::set<std::string> nullActions;
    std::vector<AnimationEntry> animations;
    std::weak_ptr<ModelLayer> superlayer;
    std::vector<std::shared_ptr<ModelLayer>> sublayers;
    std::shared_ptr<ModelLayer> mask;
    std::weak_ptr<ModelLayer> maskOf;
    bool backsView = false;  // a view's own layer: follows the view, never animates implicitly
    bool rendered = false;
    int implicitAnimations = 0;  // implicit animations ever started on this layer

  private:
    // Every change of an animatable property goes through here, so an implicit animation starts
    // whenever the change is not inside a transaction with disabled actions.
    void Changed(const std::string& key, const std::optional<AnimValue>& before);
};

// The whole window system. One per process; tests reset it between cases.
class World {
  public:
    static World& Get();
    void Reset();

    // Raises the platform exception registered for this operation, if any.
    void Check(std::string_view operation);
    void RaiseOn(const std::string& operation, std::string name, std::optional<std::string> reason,
                 int times = 1);

    void SetOperatingSystem(std::optional<int64_t> major);
    void SetAccessibility(bool reduceTransparency, bool reduceMotion);
    // The process-level facts, each readable from any thread.
    std::optional<int64_t> OsMajor() const;
    bool WindowSystem() const;
    bool ReduceTransparency() const;
    bool ReduceMotion() const;
    // The product build where no real window system backend exists: the model stays empty and
    // reports no system, so the addon says what a host there can do (nothing).
    void StandInForNoWindowSystem();
    // Whether a window system stands behind the interface; Reset() leaves it as it is.
    void SetWindowSystem(bool present);
    void Advance(double seconds);
    // A display pass: every layer of every window is drawn and finished animations go.
    void Render();
    // When a display pass has something to do: a layer not drawn yet (now) or the earliest end of
    // an animation that goes when finished. Seconds on the clock.
    std::optional<double> NextDisplayDue() const;

    std::shared_ptr<ModelWindow> CreateWindow(Size contentSize, double scale, double titleBar = 28);
    std::shared_ptr<ModelView> AddWebContent(const std::shared_ptr<ModelWindow>& window);
    void ResizeContent(const std::shared_ptr<ModelWindow>& window, Size size);
    void CloseWindow(const std::shared_ptr<ModelWindow>& window);
    // The view a click at this point of the content view (bottom-left origin) reaches.
    ViewRef HitTest(const std::shared_ptr<ModelWindow>& window, Point point);

    ModelClass* DefineBuiltinClass(const std::string& name, const std::string& superclass);
    Class* FindClass(const std::string& name) const;
    Class* Define(Class* superclass, const std::string& name);

    bool ActionsDisabled() const;
    void Begin();
    void SetDisableActions(bool disable);
    void Commit();

    Clock clock;
    std::shared_ptr<ModelApplication> app;
    std::vector<std::shared_ptr<ModelWindow>> windows;
    std::unordered_map<uint64_t, ModelView*> liveViews;
    int openTransactions = 0;
    int unbalancedCommits = 0;

  private:
    // Every layer of every window's view tree.
    void ForEachViewLayer(const std::function<void(ModelLayer&)>& visit) const;
    World();
    void InstallBuiltins();
    // Guards what another thread may read: the facts below, the class table and the faults (which
    // the process-level questions check too). Uncontended on the main thread.
    mutable std::mutex factsMutex_;
    std::optional<int64_t> osMajor_ = 15;
    bool windowSystem_ = true;
    bool reduceTransparency_ = false;
    bool reduceMotion_ = false;
    std::map<std::string, std::unique_ptr<ModelClass>> classes_;
    std::set<std::string> hidden_;  // classes that do not exist on the current system
    std::map<std::string, Fault, std::less<>> faults_;
    // Set while any fault is armed, so that Check costs no lock in the common case.
    std::atomic<bool> anyFaults_{false};
    struct TransactionFrame {
        bool disableActions = false;
    };
    std::vector<TransactionFrame> transactions_;
};

uint64_t AddressOf(const void* p);

}  // namespace kv::model

// The window system as the addon sees it: views, windows, the application, layers, transactions,
// animations, colours and an Objective-C style run time. The core talks to nothing else.
//
// Threading: every operation here is main-thread only, except IsMainThread().
// Errors: an operation may raise PlatformException (the platform's own exception, name and
// reason); the core's exception guard turns it into a failed result.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kv::platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;

    static Rect Null();
    bool IsNull() const;
    Rect Inset(double dx, double dy) const;
};

// sRGB components, 0..1.
struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 0;
    bool operator==(const Color&) const = default;
    static Color Clear() { return {}; }
};

struct PlatformException : std::exception {
    PlatformException(std::string n, std::optional<std::string> r)
        : name(std::move(n)), reason(std::move(r)) {}
    const char* what() const noexcept override { return name.c_str(); }
    std::string name;
    std::optional<std::string> reason;  // nullopt: the exception carries no reason
};

class Object;
class Class;
class View;
class Window;
class Layer;
struct Animation;
using ObjectRef = std::shared_ptr<Object>;
using ViewRef = std::shared_ptr<View>;
using WindowRef = std::shared_ptr<Window>;
using LayerRef = std::shared_ptr<Layer>;

// ---- Run time -------------------------------------------------------------------------------

// A message argument or return value.
using MsgValue =
    std::variant<std::monostate, bool, int64_t, double, std::string, Point, Rect, Color, ObjectRef>;
using MsgArgs = std::span<const MsgValue>;

struct Implementation {
    std::function<MsgValue(Object& self, MsgArgs args)> fn;
};
// Identity matters: replacing a method hands back the displaced implementation.
using Imp = std::shared_ptr<const Implementation>;

Imp MakeImp(std::function<MsgValue(Object& self, MsgArgs args)> fn);

struct Method {
    std::string selector;
    Imp imp;
    std::string types;  // type encoding, e.g. "c16@0:8"
};

class Class {
  public:
    virtual ~Class() = default;
    virtual const std::string& Name() const = 0;
    virtual Class* Superclass() const = 0;
    // Own methods only, in the order they were added.
    virtual std::vector<Method> MethodList() const = 0;
    // Look-up through the superclass chain; nullopt when no class in the chain has it.
    virtual std::optional<Method> InstanceMethod(const std::string& selector) const = 0;
    // Fails (returns false) when this class itself already has the selector.
    virtual bool AddMethod(const std::string& selector, Imp imp, const std::string& types) = 0;
    // Returns the implementation displaced from this class's own table (nullptr when the class
    // had none, in which case the method is added).
    virtual Imp ReplaceMethod(const std::string& selector, Imp imp, const std::string& types) = 0;
    bool IsSubclassOf(const Class* other) const;
};

// nullptr when no class has that name.
Class* LookUpClass(const std::string& name);
// Defines a new class at run time (nullptr when the name is taken).
Class* DefineClass(Class* superclass, const std::string& name);

class Object : public std::enable_shared_from_this<Object> {
  public:
    virtual ~Object() = default;
    virtual Class* GetClass() const = 0;
    bool IsKindOf(const std::string& className) const;
    bool RespondsTo(const std::string& selector) const;
    // Sends a message through the class's method table; raises "NSInvalidArgumentException"
    // for an unknown selector.
    MsgValue Send(const std::string& selector, std::initializer_list<MsgValue> args = {});
    // Key-value coding: setValue:forKey: through the "set<Key>:" method.
    void SetValueForKey(const std::string& key, const MsgValue& value);
};

// ---- Views and windows ----------------------------------------------------------------------

enum class ViewPosition { kBelow, kAbove };
constexpr uint32_t kWidthSizable = 2;
constexpr uint32_t kHeightSizable = 16;

class View : public Object {
  public:
    virtual WindowRef GetWindow() const = 0;
    virtual ViewRef Superview() const = 0;
    virtual std::vector<ViewRef> Subviews() const = 0;
    virtual Rect Frame() const = 0;
    virtual void SetFrame(const Rect& frame) = 0;
    virtual Rect Bounds() const = 0;
    virtual void SetWantsLayer(bool wants) = 0;
    virtual LayerRef GetLayer() const = 0;
    virtual void SetAutoresizingMask(uint32_t mask) = 0;
    virtual uint32_t AutoresizingMask() const = 0;
    // relativeTo nullptr: behind all (kBelow) or in front of all (kAbove) subviews.
    virtual void AddSubview(const ViewRef& view, ViewPosition position,
                            const ViewRef& relativeTo) = 0;
    virtual void RemoveFromSuperview() = 0;
    virtual void SetAppearanceNamed(const std::string& name) = 0;
    // Vibrancy views only (NSVisualEffectView and subclasses).
    virtual void SetMaterial(int64_t material) = 0;
    virtual int64_t Material() const = 0;
    virtual void SetBlendingMode(int64_t mode) = 0;
    virtual void SetState(int64_t state) = 0;
    virtual int64_t State() const = 0;
    virtual void ClearMaskImage() = 0;
};

// Creates an instance of a view class (alloc + initWithFrame:).
ViewRef CreateView(Class* viewClass, const Rect& frame);
// The live view at this address, or nullptr when the address names no live view.
ViewRef LiveViewAt(uint64_t address);

class Window : public Object {
  public:
    virtual ViewRef ContentView() const = 0;
    virtual Rect Frame() const = 0;
    virtual double BackingScaleFactor() const = 0;
};

// The window's identity: the numeric value of its pointer.
uint64_t WindowIdentity(const Window& window);

// ---- Process, application, workspace ----------------------------------------------------------

bool IsMainThread();
// False where no window system stands behind this interface: nothing can be attached, and the
// system reports no version and no glass.
bool WindowSystemPresent();
// What the backdrop is made of here, as capabilities() reports it.
struct BackendDescription {
    std::string engine;              // the views and layers that draw it, or "none (why)"
    bool compositorCreated = false;  // the compositor's objects could be made
};
BackendDescription Backend();
// nullopt when the process information object is unavailable.
std::optional<int64_t> OperatingSystemMajor();
bool ReduceTransparency();
bool ReduceMotion();
void DeactivateApplication();

// ---- Layers, animations, transactions ------------------------------------------------------

// An animated property's value: a scalar, point, size, rect or colour, so at most four numbers.
// Held inline: an animation (and each layer's copy of it) then needs no allocation per key value.
class AnimValue {
  public:
    static constexpr std::size_t kCapacity = 4;

    AnimValue() = default;
    explicit AnimValue(std::size_t size) : size_(Checked(size)) {}
    AnimValue(std::initializer_list<double> numbers) : size_(Checked(numbers.size())) {
        std::copy(numbers.begin(), numbers.end(), numbers_.begin());
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double& operator[](std::size_t i) { return numbers_[i]; }
    double operator[](std::size_t i) const { return numbers_[i]; }
    double front() const { return numbers_[0]; }
    const double* data() const { return numbers_.data(); }
    const double* begin() const { return numbers_.data(); }
    const double* end() const { return numbers_.data() + size_; }
    bool operator==(const AnimValue& other) const { return std::ranges::equal(*this, other); }

  private:
    static std::size_t Checked(std::size_t size) {
        if (size > kCapacity) throw std::length_error("an animated value has at most 4 numbers");
        return size;
    }
    std::array<double, kCapacity> numbers_{};
    std::size_t size_ = 0;
};

struct TimingFunction {
    double c1x = 0, c1y = 0, c2x = 1, c2y = 1;  // linear
};

enum class FillMode { kRemoved, kForwards, kBackwards, kBoth };

struct Animation {
    virtual ~Animation() = default;
    // A copy of the dynamic type: a layer keeps its own copy of what is added to it.
    virtual std::shared_ptr<Animation> Clone() const = 0;
    std::string keyPath;
    double beginTime = 0;  // 0: starts when added
    double duration = 0.25;
    FillMode fillMode = FillMode::kRemoved;
    bool removedOnCompletion = true;
    TimingFunction timing;
};

struct BasicAnimation : Animation {
    std::shared_ptr<Animation> Clone() const override {
        return std::make_shared<BasicAnimation>(*this);
    }
    std::optional<AnimValue> from;
    std::optional<AnimValue> to;
};
using AnimationRef = std::shared_ptr<Animation>;

class Layer : public Object {
  public:
    virtual LayerRef Superlayer() const = 0;
    virtual std::vector<LayerRef> Sublayers() const = 0;
    virtual void AddSublayer(const LayerRef& layer) = 0;
    virtual void RemoveFromSuperlayer() = 0;
    virtual LayerRef Mask() const = 0;
    virtual void SetMask(const LayerRef& mask) = 0;

    virtual Rect Bounds() const = 0;
    virtual void SetBounds(const Rect& bounds) = 0;
    virtual Point Position() const = 0;
    virtual void SetPosition(const Point& position) = 0;
    virtual Point AnchorPoint() const = 0;
    virtual void SetAnchorPoint(const Point& anchor) = 0;
    virtual Rect Frame() const = 0;
    virtual void SetFrame(const Rect& frame) = 0;
    virtual double CornerRadius() const = 0;
    virtual void SetCornerRadius(double radius) = 0;
    virtual void SetMasksToBounds(bool masks) = 0;
    virtual double ContentsScale() const = 0;
    virtual void SetContentsScale(double scale) = 0;
    virtual void SetBackgroundColor(const std::optional<Color>& color) = 0;
    virtual std::optional<Color> BackgroundColor() const = 0;
    virtual void SetBorderColor(const std::optional<Color>& color) = 0;
    virtual void SetBorderWidth(double width) = 0;
    virtual float Opacity() const = 0;
    virtual void SetOpacity(float opacity) = 0;
    virtual void SetZPosition(double z) = 0;
    virtual void SetAutoresizingMask(uint32_t mask) = 0;
    virtual void SetShadowColor(const std::optional<Color>& color) = 0;
    virtual void SetShadowOpacity(float opacity) = 0;
    virtual void SetShadowRadius(double radius) = 0;
    virtual void SetShadowOffset(const Size& offset) = 0;
    // setActions: mapping each key to the null object (no implicit action for it).
    virtual void DisableActionsFor(const std::vector<std::string>& keys) = 0;

    virtual std::vector<std::string> AnimationKeys() const = 0;
    virtual AnimationRef AnimationForKey(const std::string& key) const = 0;
    virtual void AddAnimation(const AnimationRef& animation, const std::string& key) = 0;
    virtual void RemoveAnimation(const std::string& key) = 0;
    // nullptr until the layer has been rendered.
    virtual LayerRef PresentationLayer() const = 0;
    // convertTime:fromLayer: with no layer.
    virtual double ConvertTimeFromRoot(double t) const = 0;
};

LayerRef CreateLayer();
double CurrentMediaTime();

void TransactionBegin();
void TransactionSetDisableActions(bool disable);
void TransactionCommit();

}  // namespace kv::platform

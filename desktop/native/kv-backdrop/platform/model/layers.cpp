// Layers of the model: geometry, masks, implicit and explicit animations on the shared clock,
// presentation values and transactions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <typeinfo>

#include "platform/model/animation_eval.h"
#include "platform/model/model.h"
#include "platform/model/services.h"

namespace kv::platform {

LayerRef CreateLayer() {
    auto& world = model::World::Get();
    world.Check("layer");
    return std::make_shared<model::ModelLayer>(world.FindClass("CALayer"));
}

double CurrentMediaTime() {
    return model::World::Get().clock.Now();
}

void TransactionBegin() {
    model::World::Get().Begin();
}

void TransactionSetDisableActions(bool disable) {
    model::World::Get().SetDisableActions(disable);
}

void TransactionCommit() {
    model::World::Get().Commit();
}

}  // namespace kv::platform

namespace kv::model {

namespace {

// The steady clock has an arbitrary epoch, so its reading is useful only as a difference. Clock
// therefore pairs it with an offset.
double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Methods here call this before they change anything, so an operation that raises leaves the layer
// as it was. SetFrame is looser: its position step makes a check of its own after the bounds have
// changed.
void Check(const char* operation) {
    World::Get().Check(operation);
}

// The component order is shared with ApplyValue, which unpacks x, y, width, height by index;
// change both together.
AnimValue Of(const Rect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}
AnimValue Of(const Point& p) {
    return {p.x, p.y};
}
AnimValue Of(const Size& s) {
    return {s.width, s.height};
}
// An unset colour has no components to blend. As the `from` of an implicit animation it falls back
// to the model value, so going from no colour to a colour shows the new one at once.
std::optional<AnimValue> Of(const std::optional<Color>& c) {
    if (!c) return std::nullopt;
    return AnimValue{c->r, c->g, c->b, c->a};
}
}  // namespace

// Finds the curve parameter whose x equals the input by bisection, then returns the y there. With
// c1 = (1/3, 0) and c2 = (2/3, 0), x equals t and y equals t cubed, so 0.5 gives 0.125. The search
// relies on x never falling as t grows, which holds while c1x and c2x lie within 0 to 1.
double SolveTiming(const TimingFunction& tf, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    auto bez = [](double a, double b, double t) {
        double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1, t = x;
    // Sixty halvings shrink the interval to about 2^-60, and the fixed count guarantees that the
    // loop ends.
    for (int i = 0; i < 60; ++i) {
        t = (lo + hi) / 2;
        if (bez(tf.c1x, tf.c2x, t) < x) {
            lo = t;
        } else {
            hi = t;
        }
    }
    return bez(tf.c1y, tf.c2y, t);
}

// `local` is seconds since the start, and nullopt tells the caller to keep the model value.
// Key-frame animations are handed over whole; a type that is neither key-frame nor basic
// contributes nothing.
std::optional<AnimValue> EvaluateAnimation(const Animation& animation, const AnimValue& modelValue,
                                           double local) {
    if (const auto* keyframes = dynamic_cast<const KeyframeAnimation*>(&animation)) {
        return EvaluateKeyframes(*keyframes, local);
    }
    const auto* basic = dynamic_cast<const BasicAnimation*>(&animation);
    if (basic == nullptr) return std::nullopt;
    double progress;
    if (local < 0) {
        if (animation.fillMode != FillMode::kBackwards && animation.fillMode != FillMode::kBoth) {
            return std::nullopt;
        }
        // Before the start, a backwards fill shows the first value; past the end, a held animation
        // shows the last. A zero duration always lands in one of those two branches, so the
        // division below never sees it.
        progress = 0;
    } else if (local >= animation.duration) {
        bool holds = animation.fillMode == FillMode::kForwards ||
                     animation.fillMode == FillMode::kBoth || !animation.removedOnCompletion;
        if (!holds) return std::nullopt;
        progress = 1;
    } else {
        progress = SolveTiming(animation.timing, local / animation.duration);
    }
    // A missing end takes the model value. Implicit animations set just `from`, so they head for
    // whatever the property holds now: opacity from 0 to a model value of 1 at progress 0.5 gives
    // 0.5.
    AnimValue from = basic->from.value_or(modelValue);
    AnimValue to = basic->to.value_or(modelValue);
    if (from.size() != to.size()) return to;
    AnimValue out(from.size());
    for (size_t i = 0; i < from.size(); ++i) out[i] = from[i] + (to[i] - from[i]) * progress;
    return out;
}

std::vector<LayerRef> ModelLayer::Sublayers() const {
    return {sublayers.begin(), sublayers.end()};
}

// Parents own their children through `sublayers`, while the child's link back is weak. Adding a
// layer that is already here moves it to the end.
void ModelLayer::AddSublayer(const LayerRef& layer) {
    Check("addSublayer:");
    auto child = std::dynamic_pointer_cast<ModelLayer>(layer);
    if (!child) throw PlatformException("NSInvalidArgumentException", "not a layer");
    // Detaching from the old parent comes before the push; the other way round, re-adding to the
    // same parent would erase the new entry too.
    if (auto old = child->superlayer.lock()) std::erase(old->sublayers, child);
    sublayers.push_back(child);
    child->superlayer = Self();
}

void ModelLayer::RemoveFromSuperlayer() {
    Check("removeFromSuperlayer");
    // The parent's list may hold the last owning reference, so without this one the erase could
    // destroy the layer before `superlayer` is reset.
    auto keep = Self();
    if (auto parent = superlayer.lock()) std::erase(parent->sublayers, keep);
    superlayer.reset();
}

void ModelLayer::SetMask(const LayerRef& layer) {
    Check("setMask:");
    // The outgoing mask loses its back link first. Otherwise it would still count as part of a
    // tree in Changed and animate its own changes.
    if (mask) mask->maskOf.reset();
    mask = std::dynamic_pointer_cast<ModelLayer>(layer);
    if (mask) {
        // A mask has one owner, so taking it from another layer clears that layer's `mask`.
        // Setting the same mask again skips this, as its back link was just reset.
        if (auto previousOwner = mask->maskOf.lock();
            previousOwner && previousOwner.get() != this) {
            previousOwner->mask.reset();
        }
        mask->maskOf = Self();
    }
}

void ModelLayer::SetBounds(const Rect& b) {
    Check("setBounds:");
    // The old value has to be read before the assignment, because Changed uses it as the start of
    // the implicit animation. The other animated setters follow the same order.
    auto before = Of(bounds);
    bounds = b;
    Changed("bounds", before);
}

void ModelLayer::SetPosition(const Point& p) {
    Check("setPosition:");
    auto before = Of(position);
    position = p;
    Changed("position", before);
}

void ModelLayer::SetAnchorPoint(const Point& a) {
    auto before = Of(anchorPoint);
    anchorPoint = a;
    Changed("anchorPoint", before);
}

// The frame isn't stored but derived: `position` is where the anchor point sits in the parent.
// Position (50, 50), anchor (0.5, 0.5) and size 20 by 10 give the origin (40, 45).
Rect ModelLayer::Frame() const {
    return {{position.x - anchorPoint.x * bounds.size.width,
             position.y - anchorPoint.y * bounds.size.height},
            bounds.size};
}

// Inverts Frame while keeping the bounds origin. It goes through the two setters, so a frame
// change can start separate "bounds" and "position" animations.
void ModelLayer::SetFrame(const Rect& f) {
    Check("setFrame:");
    SetBounds({bounds.origin, f.size});
    SetPosition(
        {f.origin.x + anchorPoint.x * f.size.width, f.origin.y + anchorPoint.y * f.size.height});
}

void ModelLayer::SetCornerRadius(double radius) {
    Check("setCornerRadius:");
    // Braces make a one-element list; parentheses would take the radius as a length.
    AnimValue before{cornerRadius};
    cornerRadius = radius;
    Changed("cornerRadius", before);
}

void ModelLayer::SetMasksToBounds(bool masks) {
    masksToBounds = masks;
}

void ModelLayer::SetContentsScale(double scale) {
    Check("setContentsScale:");
    contentsScale = scale;
}

void ModelLayer::SetBackgroundColor(const std::optional<Color>& color) {
    Check("setBackgroundColor:");
    auto before = Of(backgroundColor);
    backgroundColor = color;
    Changed("backgroundColor", before);
}

void ModelLayer::SetBorderColor(const std::optional<Color>& color) {
    auto before = Of(borderColor);
    borderColor = color;
    Changed("borderColor", before);
}

void ModelLayer::SetBorderWidth(double width) {
    AnimValue before{borderWidth};
    borderWidth = width;
    Changed("borderWidth", before);
}

void ModelLayer::SetOpacity(float value) {
    Check("setOpacity:");
    AnimValue before{opacity};
    opacity = value;
    Changed("opacity", before);
}

void ModelLayer::SetZPosition(double z) {
    AnimValue before{zPosition};
    zPosition = z;
    Changed("zPosition", before);
}

void ModelLayer::SetAutoresizingMask(uint32_t value) {
    autoresizingMask = value;
}

void ModelLayer::SetShadowColor(const std::optional<Color>& color) {
    auto before = Of(shadowColor);
    shadowColor = color;
    Changed("shadowColor", before);
}

void ModelLayer::SetShadowOpacity(float value) {
    AnimValue before{shadowOpacity};
    shadowOpacity = value;
    Changed("shadowOpacity", before);
}

void ModelLayer::SetShadowRadius(double radius) {
    AnimValue before{shadowRadius};
    shadowRadius = radius;
    Changed("shadowRadius", before);
}

void ModelLayer::SetShadowOffset(const Size& offset) {
    auto before = Of(shadowOffset);
    shadowOffset = offset;
    Changed("shadowOffset", before);
}

// Replaces the whole set, so keys from an earlier call animate again unless they are listed anew.
void ModelLayer::DisableActionsFor(const std::vector<std::string>& keys) {
    nullActions = {keys.begin(), keys.end()};
}

std::vector<std::string> ModelLayer::AnimationKeys() const {
    std::vector<std::string> keys;
    for (const auto& e : animations) keys.push_back(e.key);
    return keys;
}

// Hands out the stored animation itself. While a caller holds it, AddAnimation sees a second owner
// and won't overwrite it in place.
AnimationRef ModelLayer::AnimationForKey(const std::string& key) const {
    for (const auto& e : animations) {
        if (e.key == key) return e.animation;
    }
    return nullptr;
}

void ModelLayer::AddAnimation(const AnimationRef& animation, const std::string& key) {
    Check("addAnimation:forKey:");
    if (!animation) return;
    // The layer keeps a copy whose begin time is stamped on commit, so animationForKey: tells
    // when it started and a copy of it runs in step.
    const Animation& given = *animation;
    auto same = std::ranges::find(animations, key, &AnimationEntry::key);
    // A use count of 1 means the entry alone owns the old animation. The exact type test matters
    // because assigning from a derived class would slice it.
    if (same != animations.end() && same->animation.use_count() == 1 &&
        typeid(given) == typeid(KeyframeAnimation)) {
        Animation& old = *same->animation;
        if (typeid(old) == typeid(given)) {
            // A replacement of a key-frame animation nobody else holds: copying into the old one
            // reuses its lists, and the entry still moves to the end as a new one would.
            auto& stored = static_cast<KeyframeAnimation&>(old);
            stored = static_cast<const KeyframeAnimation&>(given);
            // A begin time of 0 stands for "start now". The assignment above brought in the given
            // one, so it has to be stamped again and copied to `start`, which evaluation uses.
            if (stored.beginTime == 0) stored.beginTime = World::Get().clock.Now();
            same->start = stored.beginTime;
            // PresentationLayer applies entries in list order, so the last one wins for a shared
            // key path. After the rotation `same` refers to a different entry.
            std::rotate(same, same + 1, animations.end());
            return;
        }
    }
    AnimationRef stored = animation->Clone();
    if (stored->beginTime == 0) stored->beginTime = World::Get().clock.Now();
    std::erase_if(animations, [&](const AnimationEntry& e) { return e.key == key; });
    animations.push_back({key, stored, stored->beginTime});
}

void ModelLayer::RemoveAnimation(const std::string& key) {
    std::erase_if(animations, [&](const AnimationEntry& e) { return e.key == key; });
}

// Nullopt covers both an unknown key path and an unset colour, and PresentationLayer skips the
// animation in either case. A new animatable property needs a branch here and in ApplyValue.
std::optional<AnimValue> ModelLayer::ValueFor(const std::string& keyPath) const {
    if (keyPath == "bounds") return Of(bounds);
    if (keyPath == "bounds.size") return Of(bounds.size);
    if (keyPath == "position") return Of(position);
    if (keyPath == "anchorPoint") return Of(anchorPoint);
    if (keyPath == "cornerRadius") return AnimValue{cornerRadius};
    if (keyPath == "opacity") return AnimValue{opacity};
    if (keyPath == "zPosition") return AnimValue{zPosition};
    if (keyPath == "borderWidth") return AnimValue{borderWidth};
    if (keyPath == "shadowOpacity") return AnimValue{shadowOpacity};
    if (keyPath == "shadowRadius") return AnimValue{shadowRadius};
    if (keyPath == "shadowOffset") return Of(shadowOffset);
    if (keyPath == "backgroundColor") return Of(backgroundColor);
    if (keyPath == "borderColor") return Of(borderColor);
    if (keyPath == "shadowColor") return Of(shadowColor);
    return std::nullopt;
}

// Writes fields directly, so no implicit animation starts. Geometry values with too few components
// are ignored, but a colour with one to three components clears the colour.
void ModelLayer::ApplyValue(const std::string& keyPath, const AnimValue& v) {
    auto color = [&]() -> std::optional<Color> {
        if (v.size() < 4) return std::nullopt;
        return Color{v[0], v[1], v[2], v[3]};
    };
    if (keyPath == "bounds" && v.size() >= 4) bounds = {{v[0], v[1]}, {v[2], v[3]}};
    if (keyPath == "bounds.size" && v.size() >= 2) bounds.size = {v[0], v[1]};
    if (keyPath == "position" && v.size() >= 2) position = {v[0], v[1]};
    if (keyPath == "anchorPoint" && v.size() >= 2) anchorPoint = {v[0], v[1]};
    if (keyPath == "shadowOffset" && v.size() >= 2) shadowOffset = {v[0], v[1]};
    if (v.empty()) return;
    if (keyPath == "cornerRadius") cornerRadius = v[0];
    if (keyPath == "opacity") opacity = static_cast<float>(v[0]);
    if (keyPath == "zPosition") zPosition = v[0];
    if (keyPath == "borderWidth") borderWidth = v[0];
    if (keyPath == "shadowOpacity") shadowOpacity = static_cast<float>(v[0]);
    if (keyPath == "shadowRadius") shadowRadius = v[0];
    if (keyPath == "backgroundColor") backgroundColor = color();
    if (keyPath == "borderColor") borderColor = color();
    if (keyPath == "shadowColor") shadowColor = color();
}

// Returns null until the first Render. The result is a detached snapshot without sublayers, mask
// or animations.
LayerRef ModelLayer::PresentationLayer() const {
    Check("presentationLayer");
    if (!rendered) return nullptr;
    auto copy = std::make_shared<ModelLayer>(cls_);
    copy->bounds = bounds;
    copy->position = position;
    copy->anchorPoint = anchorPoint;
    copy->cornerRadius = cornerRadius;
    copy->masksToBounds = masksToBounds;
    copy->contentsScale = contentsScale;
    copy->backgroundColor = backgroundColor;
    copy->borderColor = borderColor;
    copy->borderWidth = borderWidth;
    copy->opacity = opacity;
    copy->zPosition = zPosition;
    copy->shadowColor = shadowColor;
    copy->shadowOpacity = shadowOpacity;
    copy->shadowRadius = shadowRadius;
    copy->shadowOffset = shadowOffset;
    double now = World::Get().clock.Now();
    for (const auto& e : animations) {
        // The base value comes from this layer, not from the copy, so animations on the same key
        // path don't build on one another.
        auto modelValue = ValueFor(e.animation->keyPath);
        if (!modelValue) continue;
        if (auto v = EvaluateAnimation(*e.animation, *modelValue, now - e.start)) {
            copy->ApplyValue(e.animation->keyPath, *v);
        }
    }
    return copy;
}

void ModelLayer::Render(double now) {
    rendered = true;
    std::erase_if(animations, [&](const AnimationEntry& e) {
        return e.animation->removedOnCompletion && now - e.start >= e.animation->duration;
    });
    for (auto& sub : sublayers) sub->Render(now);
    if (mask) mask->Render(now);
}

// Lowers `due` to the earliest time this subtree needs a render, keeping an earlier time already
// found. A layer never rendered is due at once; animations that stay after completion ask for
// nothing.
void ModelLayer::NextRenderDue(double now, std::optional<double>& due) const {
    auto consider = [&due](double t) {
        if (!due || t < *due) due = t;
    };
    if (!rendered) consider(now);
    for (const auto& e : animations) {
        if (e.animation->removedOnCompletion) consider(e.start + e.animation->duration);
    }
    for (const auto& sub : sublayers) sub->NextRenderDue(now, due);
    if (mask) mask->NextRenderDue(now, due);
}

// Expects `bounds` to hold the new size already. Fields are written directly, so the resize starts
// no implicit animations in the sublayers.
void ModelLayer::ResizeSublayers(const Size& oldSize) {
    double dw = bounds.size.width - oldSize.width;
    double dh = bounds.size.height - oldSize.height;
    if (dw == 0 && dh == 0) return;
    for (auto& sub : sublayers) {
        Size grow{(sub->autoresizingMask & kWidthSizable) != 0 ? dw : 0,
                  (sub->autoresizingMask & kHeightSizable) != 0 ? dh : 0};
        if (grow.width == 0 && grow.height == 0) continue;
        Size before = sub->bounds.size;
        sub->bounds.size = {before.width + grow.width, before.height + grow.height};
        // The frame's origin stays where it was.
        sub->position = {sub->position.x + sub->anchorPoint.x * grow.width,
                         sub->position.y + sub->anchorPoint.y * grow.height};
        // The child passes down its own old size, so deeper layers grow by what their parent grew.
        sub->ResizeSublayers(before);
    }
}

// Starts a 0.25 second animation from the old value to the model value, which has already changed.
// Layers that back a view, disabled actions and listed keys suppress it.
void ModelLayer::Changed(const std::string& key, const std::optional<AnimValue>& before) {
    auto& world = World::Get();
    if (backsView || world.ActionsDisabled() || nullActions.count(key) != 0) return;
    // Only a layer that is part of a tree animates its changes.
    if (!superlayer.lock() && !maskOf.lock()) return;
    auto animation = std::make_shared<BasicAnimation>();
    animation->keyPath = key;
    animation->from = before;
    animation->duration = 0.25;
    // Entries are matched by key, so this also replaces an explicit animation added under the
    // property's name.
    std::erase_if(animations, [&](const AnimationEntry& e) { return e.key == key; });
    animations.push_back({key, animation, world.clock.Now()});
    ++implicitAnimations;
}

// `value_` has two meanings: the time itself in manual mode, and an offset added to the steady
// clock in real-time mode. Code that writes it must allow for the mode.
double Clock::Now() const {
    const bool real = realTime_.load(std::memory_order_acquire);
    const double value = value_.load(std::memory_order_acquire);
    return real ? MonotonicSeconds() + value : value;
}

// Time never moves backwards here. In real-time mode the gap is added to the offset: at 100,
// stepping to 105 raises it by 5.
void Clock::StepTo(double seconds) {
    const double now = Now();
    if (seconds <= now) return;
    value_.store(RealTime() ? value_.load() + (seconds - now) : seconds, std::memory_order_release);
}

// Rebases `value_` so that the time carries on across the switch. With the clock at 50 and the
// steady clock at 1000, turning real time on stores -950.
void Clock::SetRealTime(bool on) {
    if (on == RealTime()) return;
    const double now = Now();
    value_.store(on ? now - MonotonicSeconds() : now, std::memory_order_release);
    realTime_.store(on, std::memory_order_release);
}

void Clock::Restart() {
    value_.store(RealTime() ? kStart - MonotonicSeconds() : kStart, std::memory_order_release);
}

// One disabling frame anywhere in the stack is enough, so an inner transaction can't turn actions
// back on for an outer one.
bool World::ActionsDisabled() const {
    return std::any_of(transactions_.begin(), transactions_.end(),
                       [](const TransactionFrame& f) { return f.disableActions; });
}

void World::Begin() {
    transactions_.push_back({});
    openTransactions = static_cast<int>(transactions_.size());
}

// Affects the innermost open transaction, and does nothing when none is open.
void World::SetDisableActions(bool disable) {
    if (!transactions_.empty()) transactions_.back().disableActions = disable;
}

void World::Commit() {
    // A commit that raises still closes its transaction.
    if (transactions_.empty()) {
        ++unbalancedCommits;
    } else {
        transactions_.pop_back();
        openTransactions = static_cast<int>(transactions_.size());
    }
    Check("commit");
}

// Walks views with an explicit stack of raw pointers, so `visit` must not remove views. It reaches
// view layers; Render and NextRenderDue recurse into sublayers and masks themselves.
void World::ForEachViewLayer(const std::function<void(ModelLayer&)>& visit) const {
    std::vector<const ModelView*> stack;
    for (const auto& w : windows) {
        if (w->contentView) stack.push_back(w->contentView.get());
    }
    while (!stack.empty()) {
        const ModelView* v = stack.back();
        stack.pop_back();
        if (v->layer) visit(*v->layer);
        for (const auto& sub : v->subviews) stack.push_back(sub.get());
    }
}

void World::Render() {
    // The time is read once so that all layers are judged at the same instant, even when the clock
    // runs in real time.
    const double now = clock.Now();
    ForEachViewLayer([now](ModelLayer& layer) { layer.Render(now); });
}

// Nullopt means that no visited layer is waiting for a render.
std::optional<double> World::NextDisplayDue() const {
    const double now = clock.Now();
    std::optional<double> due;
    ForEachViewLayer([now, &due](ModelLayer& layer) { layer.NextRenderDue(now, due); });
    return due;
}

void World::Advance(double seconds) {
    // The target is fixed before timed work runs, as time may pass meanwhile; StepTo does nothing
    // if it has been reached. Rendering comes last so that animations ending by then are dropped.
    const double target = clock.Now() + seconds;
    RunTimedWork(*this, target);
    clock.StepTo(target);
    Render();
}

}  // namespace kv::model

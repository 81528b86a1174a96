// The model window system keeps the guarantees the core relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/model/model.h"
#include "platform/services.h"

namespace kv::model {
namespace {

// Gives each test a freshly reset World. Get returns one shared instance, so without the reset in
// SetUp the windows, clock and settings of one test would reach the next.
class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override { World::Get().Reset(); }
    World& world = World::Get();
};

TEST_F(ModelTest, MethodLookUpWalksTheSuperclassChainAndReplacementsReachEveryCaller) {
    auto window = world.CreateWindow({400, 300}, 2);
    Class* nsWindow = LookUpClass("NSWindow");
    ASSERT_NE(nsWindow, nullptr);
    Class* sub = DefineClass(nsWindow, "KVTestWindow");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(DefineClass(nsWindow, "KVTestWindow"), nullptr) << "names are unique";
    EXPECT_TRUE(sub->InstanceMethod("isKeyWindow").has_value()) << "inherited";
    EXPECT_TRUE(sub->MethodList().empty());

    EXPECT_EQ(window->Send("isKeyWindow"), MsgValue{false});
    Imp forced = MakeImp([](Object&, MsgArgs) -> MsgValue { return true; });
    EXPECT_FALSE(nsWindow->AddMethod("isKeyWindow", forced, "c16@0:8")) << "the class has it";
    // ReplaceMethod hands back the implementation it displaced. That value is both callable
    // directly through fn and what must be passed in again to undo the change.
    Imp old = nsWindow->ReplaceMethod("isKeyWindow", forced, "c16@0:8");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(window->Send("isKeyWindow"), MsgValue{true});
    EXPECT_EQ(old->fn(*window, {}), MsgValue{false}) << "the displaced implementation still works";
    // Puts the original back on NSWindow, so the subclass steps below start from the unmodified
    // parent.
    nsWindow->ReplaceMethod("isKeyWindow", old, "c16@0:8");

    // The same call was refused on NSWindow because that class holds its own entry. The subclass
    // merely inherits the method, so adding succeeds and its own list grows from 0 to 1.
    EXPECT_TRUE(sub->AddMethod("isKeyWindow", forced, "c16@0:8")) << "a subclass may add its own";
    EXPECT_EQ(sub->MethodList().size(), 1u);
    EXPECT_TRUE(window->RespondsTo("isMainWindow"));
    EXPECT_FALSE(window->RespondsTo("setTintColor:"));
    // Sending an unknown selector throws instead of returning an empty value, so callers need to
    // ask RespondsTo first.
    EXPECT_THROW(window->Send("setTintColor:"), PlatformException);
}

// Checks that each listed message goes through the class's method table, where a replacement can
// see it. Each case swaps in a counting implementation, triggers the message once, expects exactly
// one call and puts the old implementation back.
TEST_F(ModelTest, OverridableMessagesReachAReplacedImplementation) {
    auto window = world.CreateWindow({400, 300}, 2);
    auto web = world.AddWebContent(window);
    int calls = 0;
    // Returns a null object whatever the selector, even for those that answer a boolean; the cases
    // ignore the results, so just the count matters.
    Imp counted = MakeImp([&calls](Object&, MsgArgs) -> MsgValue {
        ++calls;
        return ObjectRef{};
    });
    struct Case {
        const char* cls;
        const char* selector;
        std::function<void()> call;
    };
    // Hit testing and deactivation go through ordinary functions, which must send the message
    // themselves; the other cases send it directly.
    for (const Case& c : std::initializer_list<Case>{
             {"NSView", "hitTest:",
              [&] {
                  world.HitTest(window, {10, 10});
              }},
             {"NSView",
              "acceptsFirstMouse:", [&] { web->Send("acceptsFirstMouse:", {ObjectRef{}}); }},
             {"NSView", "isFlipped", [&] { web->Send("isFlipped"); }},
             {"NSWindow", "isKeyWindow", [&] { window->Send("isKeyWindow"); }},
             {"NSWindow", "isMainWindow", [&] { window->Send("isMainWindow"); }},
             {"NSApplication", "isActive", [&] { world.app->Send("isActive"); }},
             {"NSApplication", "deactivate", [&] { DeactivateApplication(); }},
         }) {
        Class* cls = LookUpClass(c.cls);
        Imp old = cls->ReplaceMethod(c.selector, counted, "");
        // The counter is shared by all cases, so it starts again once the replacement is in place.
        calls = 0;
        c.call();
        EXPECT_EQ(calls, 1) << c.selector;
        // Must be undone before the next case and before the test ends: the counting
        // implementation refers to the local calls, which is gone once the test returns.
        cls->ReplaceMethod(c.selector, old, "");
    }
}

TEST_F(ModelTest, GlassClassExistsOnlyFrom26) {
    EXPECT_EQ(LookUpClass("NSGlassEffectView"), nullptr);
    world.SetOperatingSystem(26);
    Class* glass = LookUpClass("NSGlassEffectView");
    ASSERT_NE(glass, nullptr);
    auto view = CreateView(glass, {{0, 0}, {10, 10}});
    // A value set by key is read back through the getter of the same name, so both ways must reach
    // one stored value.
    view->SetValueForKey("cornerRadius", 12.0);
    EXPECT_EQ(view->Send("cornerRadius"), MsgValue{12.0});
    try {
        view->SetValueForKey("sparkle", 1.0);
        // FAIL records the failure and returns from the test; it does not throw, so the catch
        // below cannot hide it.
        FAIL() << "unknown key accepted";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.name, "NSUnknownKeyException");
    }
}

// Frame, bounds, position and anchor point describe one geometry. Position is where the anchor
// lies, centred at first: 10 + 100/2 = 60 and 20 + 50/2 = 45. Moving the anchor to the corner
// keeps the position, so the frame's origin moves to (60, 45).
TEST_F(ModelTest, LayerGeometryAgrees) {
    auto layer = std::static_pointer_cast<ModelLayer>(CreateLayer());
    layer->SetFrame({{10, 20}, {100, 50}});
    EXPECT_EQ(layer->Bounds(), (Rect{{0, 0}, {100, 50}}));
    EXPECT_EQ(layer->Position(), (Point{60, 45}));
    layer->SetAnchorPoint({0, 0});
    EXPECT_EQ(layer->Frame(), (Rect{{60, 45}, {100, 50}}));
}

TEST_F(ModelTest, OnlyAChangeInsideADisabledTransactionSkipsTheImplicitAnimation) {
    auto parent = CreateLayer();
    auto layer = std::static_pointer_cast<ModelLayer>(CreateLayer());
    layer->SetCornerRadius(4);  // not in a tree yet: no animation
    parent->AddSublayer(layer);
    TransactionBegin();
    // The flag belongs to the transaction just begun, so it is set after the begin and has no
    // effect on the next transaction, which starts with actions enabled.
    TransactionSetDisableActions(true);
    layer->SetCornerRadius(8);
    TransactionCommit();
    EXPECT_TRUE(layer->AnimationKeys().empty());

    TransactionBegin();  // actions enabled
    layer->SetCornerRadius(16);
    TransactionCommit();
    EXPECT_EQ(layer->AnimationKeys(), std::vector<std::string>{"cornerRadius"});
    EXPECT_EQ(layer->implicitAnimations, 1);

    // A key mapped to the null action never animates.
    layer->DisableActionsFor({"opacity"});
    layer->SetOpacity(0.5f);
    // Still 1: the opacity change added nothing, although the layer is in a tree and no
    // transaction disables its actions.
    EXPECT_EQ(layer->implicitAnimations, 1);
}

TEST_F(ModelTest, PresentationValuesFollowTheClock) {
    auto window = world.CreateWindow({400, 300}, 2);
    auto layer = CreateLayer();
    window->contentView->GetLayer()->AddSublayer(layer);
    // A presentation layer appears with the first display pass; until then callers get null and
    // must allow for it.
    EXPECT_EQ(layer->PresentationLayer(), nullptr) << "not drawn yet";
    auto fade = std::make_shared<BasicAnimation>();
    fade->keyPath = "opacity";
    fade->from = AnimValue{0};
    fade->to = AnimValue{1};
    fade->duration = 1;
    layer->AddAnimation(fade, "fade");
    // Half of a one-second fade from 0 to 1 gives 0.5, which a float holds exactly. The further
    // 0.6 takes the clock to 1.1 seconds, past the end.
    world.Advance(0.5);
    ASSERT_NE(layer->PresentationLayer(), nullptr);
    EXPECT_DOUBLE_EQ(layer->PresentationLayer()->Opacity(), 0.5f);
    world.Advance(0.6);
    EXPECT_TRUE(layer->AnimationKeys().empty()) << "removed on completion";
    EXPECT_EQ(layer->PresentationLayer()->Opacity(), 1.0f);
}

// Adding under a key already in use must leave the caller's object and the displaced animation
// untouched, while the layer stores its own copy with a new begin time and moves the key to the
// end of the list.
TEST_F(ModelTest, AReplacedAnimationIsACopyStampedAnewAndListedLast) {
    auto window = world.CreateWindow({400, 300}, 2);
    auto layer = CreateLayer();
    window->contentView->GetLayer()->AddSublayer(layer);
    // Builds a two-key-frame animation from 0 to the given value, so the end value tells one
    // animation from another. Two key times span one segment, hence one timing function and one
    // linear flag.
    auto frames = [](double last) {
        auto animation = std::make_shared<KeyframeAnimation>();
        animation->keyPath = "cornerRadius";
        animation->values = {AnimValue{0}, AnimValue{last}};
        animation->keyTimes = {0, 1};
        animation->timingFunctions.resize(1);
        animation->namedLinear = {true};
        return animation;
    };
    auto valuesOf = [&](const std::string& key) {
        return std::dynamic_pointer_cast<KeyframeAnimation>(layer->AnimationForKey(key))->values;
    };
    layer->AddAnimation(frames(1), "a");
    layer->AddAnimation(frames(2), "b");
    // Moves the clock on, so a replacement stamped now differs from the begin time of the
    // animation it replaces.
    world.Advance(0.1);
    // Whether or not anyone still holds the animation it replaces.
    for (const bool held : {false, true}) {
        // In the second pass this reference keeps the old animation alive across the replacement,
        // so reusing its storage would show up as changed values.
        const AnimationRef before = held ? layer->AnimationForKey("a") : nullptr;
        const std::vector<AnimValue> valuesBefore = valuesOf("a");
        auto given = frames(held ? 4 : 3);
        layer->AddAnimation(given, "a");
        EXPECT_EQ(given->beginTime, 0) << "what was given stays as it was";
        EXPECT_EQ(layer->AnimationKeys(), (std::vector<std::string>{"b", "a"}));
        EXPECT_NE(layer->AnimationForKey("a"), given);
        EXPECT_EQ(valuesOf("a"), given->values);
        EXPECT_EQ(layer->AnimationForKey("a")->beginTime, world.clock.Now());
        if (before) {
            EXPECT_EQ(std::dynamic_pointer_cast<KeyframeAnimation>(before)->values, valuesBefore)
                << "a held animation is not changed by its replacement";
        }
        // Adding "b" again puts it last, which restores the order a, b for the next pass;
        // otherwise the second pass would not show "a" moving.
        layer->AddAnimation(frames(5), "b");
        world.Advance(0.1);
    }
    auto fade = std::make_shared<BasicAnimation>();
    fade->keyPath = "opacity";
    layer->AddAnimation(fade, "a");
    // The cast succeeds only if the stored object is itself a BasicAnimation, so replacement
    // cannot merely copy values into the key-frame object already there.
    EXPECT_NE(std::dynamic_pointer_cast<BasicAnimation>(layer->AnimationForKey("a")), nullptr)
        << "another kind of animation replaces a key-frame one";
}

TEST_F(ModelTest, RealTimeRunsUnsteppedNeverBackwardsAndKeepsItsTimeAcrossModes) {
    // Steps ahead first, so the check after the switch shows that real time carries on from the
    // stepped time and does not restart at kStart.
    world.Advance(2);
    world.clock.SetRealTime(true);
    const double switched = world.clock.Now();
    EXPECT_GE(switched, Clock::kStart + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double idled = world.clock.Now();
    // Checks in real-time mode use lower bounds because the clock moves between any two calls;
    // exact equality returns once the mode is off.
    EXPECT_GE(idled - switched, 0.020) << "the clock ran while nothing stepped it";
    world.clock.StepTo(idled - 1);
    EXPECT_GE(world.clock.Now(), idled) << "never backwards";
    world.clock.StepTo(idled + 5);
    EXPECT_GE(world.clock.Now(), idled + 5) << "a step ahead, then on in real time";
    world.clock.SetRealTime(false);
    const double frozen = world.clock.Now();
    EXPECT_GE(frozen, idled + 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(world.clock.Now(), frozen);
    world.Reset();
    EXPECT_EQ(world.clock.Now(), Clock::kStart);
}

TEST_F(ModelTest, DisplayPassesAreDueForUndrawnLayersAndAnimationEnds) {
    EXPECT_EQ(world.NextDisplayDue(), std::nullopt);
    auto window = world.CreateWindow({400, 300}, 2);
    const double now = world.clock.Now();
    EXPECT_EQ(world.NextDisplayDue(), now) << "a new window is drawn at once";
    world.Render();
    EXPECT_EQ(world.NextDisplayDue(), std::nullopt);
    auto layer = CreateLayer();
    window->contentView->GetLayer()->AddSublayer(layer);
    // Draws the new layer first. While a layer is undrawn a pass is due at once, which would mask
    // the later time set by the end of the animation.
    world.Render();
    auto fade = std::make_shared<BasicAnimation>();
    fade->keyPath = "opacity";
    fade->duration = 0.25;
    layer->AddAnimation(fade, "fade");
    // Compares with the time taken before the renders, so it also requires that Render leave the
    // clock where it was.
    EXPECT_EQ(world.NextDisplayDue(), now + 0.25);
    world.Advance(0.25);
    EXPECT_EQ(world.NextDisplayDue(), std::nullopt) << "the pass at its end removed it";
}

TEST_F(ModelTest, AutoresizingHitTestingAndLiveViews) {
    auto window = world.CreateWindow({400, 300}, 2);
    auto web = world.AddWebContent(window);
    // Kept as a number, which does not hold the view alive as another reference would.
    uint64_t address = AddressOf(web.get());
    EXPECT_EQ(LiveViewAt(address), web);
    world.ResizeContent(window, {500, 350});
    EXPECT_EQ(web->Frame(), (Rect{{0, 0}, {500, 350}}));
    EXPECT_EQ(world.HitTest(window, {10, 10}), web);
    // x = 600 lies outside the resized width of 500, so not even the content view is hit.
    EXPECT_EQ(world.HitTest(window, {600, 10}), nullptr);
    web->RemoveFromSuperview();
    EXPECT_EQ(world.HitTest(window, {10, 10}), window->contentView);
    // The superview's reference went with the removal, so this drops the last one, and the saved
    // address must then no longer resolve to a view.
    web.reset();
    EXPECT_EQ(LiveViewAt(address), nullptr);
    EXPECT_EQ(LiveViewAt(AddressOf(window.get())), nullptr) << "a window is not a view";
}

TEST_F(ModelTest, ARaisedOperationFailsTheChosenNumberOfTimes) {
    // Arms layer creation to throw twice, with no reason text; the third creation, after the loop,
    // must succeed without anything being cleared.
    world.RaiseOn("layer", "NSGenericException", std::nullopt, 2);
    for (int i = 0; i < 2; ++i) {
        try {
            CreateLayer();
            FAIL() << "no exception";
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.name, "NSGenericException");
            EXPECT_FALSE(e.reason.has_value());
        }
    }
    EXPECT_NE(CreateLayer(), nullptr);
}

}  // namespace
}  // namespace kv::model

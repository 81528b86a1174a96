// Glass diagnostics, overrides and the look record on the model, without Node.
#include <gtest/gtest.h>

#include "core/active_look.h"
#include "core/appearance_overrides.h"
#include "core/backdrop.h"
#include "core/dock_picture.h"
#include "core/exports.h"
#include "core/glass_probe.h"
#include "core/look_pin_record.h"
#include "platform/model/services.h"
#include "platform/services.h"

namespace kv {
namespace {

using model::ModelLayer;
using model::World;
using platform::Imp;
using platform::MakeImp;
using platform::MsgArgs;
using platform::MsgValue;
using platform::Object;

// The backdrop map, the look pins and the model world are shared by the whole process, so they are
// emptied around each test. Pins need their own Clear because they outlive the backdrop records.
class GlassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_backdrops.clear();
        LookPins().Clear();
        World::Get().Reset();
    }
    void TearDown() override {
        LookPins().Clear();
        g_backdrops.clear();
    }

    // A 400 x 300 window on a system that has the glass class.
    static std::shared_ptr<model::ModelWindow> GlassSystemWindow() {
        World::Get().SetOperatingSystem(26);
        return World::Get().CreateWindow({400, 300}, 2);
    }
    static std::shared_ptr<ModelLayer> Layer(const char* cls = "CALayer") {
        return std::make_shared<ModelLayer>(World::Get().FindClass(cls));
    }
    // Sets both directions by hand: adding to the sublayer list does not tell the child who its
    // parent is.
    static void Append(const std::shared_ptr<ModelLayer>& parent,
                       const std::shared_ptr<ModelLayer>& child) {
        parent->sublayers.push_back(child);
        child->superlayer = parent;
    }
    static const ResultValue& At(const Result& r, const std::string& key) {
        const ResultValue* v = r.Get(key);
        EXPECT_NE(v, nullptr) << key;
        return *v;
    }
};

// A method body that returns a fixed value and counts its calls if asked. The counter is held by
// pointer, so it must outlive the method's use.
Imp Answer(MsgValue value, int* calls = nullptr) {
    return MakeImp([value, calls](Object&, MsgArgs) {
        if (calls != nullptr) ++*calls;
        return value;
    });
}

// The probe calls harmless getters to read their values and must only name the actions, since
// calling one would change the view under inspection.
TEST_F(GlassTest, ProbeMethodsReportsGettersAndNeverCallsActions) {
    auto& world = World::Get();
    platform::Class* base = world.Define(world.FindClass("NSView"), "ProbeBase");
    platform::Class* sub = world.Define(base, "ProbeSub");
    int actionCalls = 0;
    // The last argument is an Objective-C type encoding whose first character is the return type:
    // B16@0:8 returns a bool and takes no arguments beyond self and the selector.
    base->AddMethod("_isActiveThing", Answer(true), "B16@0:8");
    base->AddMethod("updateStateNow", Answer(MsgValue{}, &actionCalls), "v16@0:8");
    base->AddMethod("_resetKeyState", Answer(int64_t{1}, &actionCalls), "q16@0:8");
    // This and the next two are skipped as setters or for their argument, and frameSize because
    // its name has none of the words looked for.
    base->AddMethod("setKeyThing", Answer(true), "c16@0:8");
    base->AddMethod("_setActiveThing", Answer(true), "c16@0:8");
    base->AddMethod("keyForThing:", Answer(true), "c24@0:8@16");
    base->AddMethod("frameSize", Answer(2.0), "d16@0:8");
    base->AddMethod("keyObject", Answer(std::string("x")), "@16@0:8");
    base->AddMethod("focusRatio", Answer(0.5), "d16@0:8");
    // Answers -1 under an unsigned 32-bit return type, so the probe must report 4294967295. The
    // signed type of contrastLevel keeps its -3.
    base->AddMethod("keyCount", Answer(int64_t{-1}), "I16@0:8");
    base->AddMethod("contrastLevel", Answer(int64_t{-3}), "i16@0:8");
    base->AddMethod("sharedKey", Answer(int64_t{5}), "q16@0:8");
    // An exception from one getter must not end the probe; the method is listed with its type in
    // brackets, like one that can't be called.
    base->AddMethod("raisingKey", MakeImp([](Object&, MsgArgs) -> MsgValue {
                        throw platform::PlatformException("NSInternalInconsistencyException", "no");
                    }),
                    "q16@0:8");
    // Overrides the base method. The name may appear only once, with the subclass's 7 and not the
    // 5.
    sub->AddMethod("sharedKey", Answer(int64_t{7}), "q16@0:8");

    auto view = platform::CreateView(sub, {{0, 0}, {10, 10}});
    Result props;
    ProbeMethods(props, *view);
    // Order matters: the subclass's methods come first, then those of the base class as they were
    // added. Numbers and bools are both reported as doubles.
    std::vector<std::pair<std::string, ResultValue>> expected = {
        {"sharedKey", 7.0},
        {"_isActiveThing", 1.0},
        {"updateStateNow", std::string("(not called) v")},
        {"_resetKeyState", std::string("(not called) q")},
        {"keyObject", std::string("(@)")},
        {"focusRatio", 0.5},
        {"keyCount", 4294967295.0},
        {"contrastLevel", -3.0},
        {"raisingKey", std::string("(q)")},
    };
    EXPECT_EQ(props.entries, expected);
    EXPECT_EQ(actionCalls, 0);
}

// Two limits apply. A chain of 8 layers is cut after depth 4, which leaves 5 entries, and 100
// layers side by side are cut at 41. The small tree of 1 + 1 + 2 layers fits and is reported
// whole.
TEST_F(GlassTest, ProbeLayersWalksPreOrderWithinItsLimits) {
    struct Case {
        const char* name;
        int depth;     // a chain this deep below the root
        int children;  // and this many direct children of the root
        std::size_t entries;
    };
    for (const Case& c :
         {Case{"deep chain", 7, 0, 5}, Case{"hundred layers", 0, 99, 41}, Case{"small", 1, 2, 4}}) {
        auto root = Layer();
        auto tip = root;
        for (int d = 0; d < c.depth; ++d) {
            auto next = Layer();
            Append(tip, next);
            tip = next;
        }
        for (int i = 0; i < c.children; ++i) Append(root, Layer());
        std::vector<ResultRef> entries;
        uint32_t counter = 0;
        ProbeLayers(entries, root, 0, counter);
        EXPECT_EQ(entries.size(), c.entries) << c.name;
        EXPECT_EQ(counter, c.entries) << c.name;
        // In pre-order the depth can rise by at most one from an entry to the next. Starting at -1
        // also forces the first entry to have depth 0.
        double lastDepth = -1;
        for (const auto& e : entries) {
            const double d = std::get<double>(At(*e, "d"));
            EXPECT_LE(d, 4) << c.name;
            EXPECT_LE(d, lastDepth + 1) << c.name;
            lastDepth = d;
        }
    }
}

TEST_F(GlassTest, ProbeLayersDescribesFiltersAndExtraKeys) {
    auto glassLayer = Layer();
    auto backdrop = Layer("CABackdropLayer");
    Append(glassLayer, backdrop);
    backdrop->backgroundColor = platform::Color{1, 0.5, 0.25, 1};
    backdrop->values["groupName"] = std::string("glass");
    World::Get().SetOperatingSystem(26);
    // This view exists only to lend its filter: the model gives the first sublayer of a glass view
    // a glassBackground filter, which is then put on the plain test layer.
    auto glass =
        platform::CreateView(World::Get().FindClass("NSGlassEffectView"), {{0, 0}, {10, 10}});
    auto filters = platform::LayerFilters(*glass->GetLayer()->Sublayers().front());
    ASSERT_EQ(filters.size(), 1u);
    // Stored on the filter but not among the input keys it lists, so the detail must leave it out
    // however long the value is.
    filters[0]->SetValue("inputLongText", std::string(200, 'z'));
    platform::SetLayerFilters(*backdrop, filters);

    std::vector<ResultRef> entries;
    uint32_t counter = 0;
    ProbeLayers(entries, glassLayer, 0, counter);
    ASSERT_EQ(entries.size(), 2u);
    // Entry 0 is the parent layer; the backdrop comes second in pre-order.
    const Result& entry = *entries[1];
    EXPECT_EQ(std::get<std::string>(At(entry, "cls")), "CABackdropLayer");
    EXPECT_EQ(std::get<double>(At(entry, "filters")), 1);
    EXPECT_EQ(std::get<std::string>(At(entry, "bg")), "1.00,0.50,0.25,1.00");
    EXPECT_EQ(std::get<std::string>(At(entry, "groupName")), "glass");
    const auto& detail = std::get<std::vector<ResultRef>>(At(entry, "filterDetail"));
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(std::get<std::string>(At(*detail[0], "name")), "glassBackground");
    EXPECT_EQ(std::get<std::string>(At(*detail[0], "inputOuterRefractionAmount")), "1");
    EXPECT_EQ(detail[0]->Get("inputLongText"), nullptr);  // not among its input keys
}

// Places three candidates in one chain. The one at depth 3 is a subclass and does not count, the
// one at depth 10 is the deepest allowed, and the one at depth 11 is out of reach.
TEST_F(GlassTest, CollectBackdropsFindsTheExactClassDownToDepthTen) {
    auto& world = World::Get();
    world.Define(world.FindClass("CABackdropLayer"), "CABackdropLayerVariant");
    auto root = Layer();
    auto tip = root;
    std::vector<std::shared_ptr<ModelLayer>> chain{root};
    for (int d = 1; d <= 11; ++d) {
        auto next = Layer(d == 10 || d == 11 ? "CABackdropLayer"
                          : d == 3           ? "CABackdropLayerVariant"
                                             : "CALayer");
        Append(tip, next);
        tip = next;
        chain.push_back(next);
    }
    std::vector<platform::LayerRef> found;
    CollectBackdrops(root, found, 0);
    ASSERT_EQ(found.size(), 1u);
    // The root is chain[0], so an index in the chain equals the depth.
    EXPECT_EQ(found[0], chain[10]);
}

// An override replaces a method on a class, and the saved original is found from a window of a
// subclass by going up its class chain. The replacement answers for held windows only.
TEST_F(GlassTest, OverrideSelInstallsOncePerClassAndSubclassesFindTheSavedImplementation) {
    auto& world = World::Get();
    platform::Class* base = world.Define(world.FindClass("NSWindow"), "OverrideBase");
    platform::Class* derived = world.Define(base, "OverrideDerived");
    base->AddMethod("_hasKeyAppearance", Answer(false), "c16@0:8");
    base->AddMethod("voidThing", Answer(MsgValue{}), "v16@0:8");
    // The override list is not emptied between tests, so the count is compared with its value
    // before.
    const std::size_t before = Overrides().overridden.size();

    // Of the five calls only the first installs something. The second repeats it, and the others
    // have a void method, a method that doesn't exist and no class.
    OverrideSel(base, "_hasKeyAppearance", Replacement::AppearsActive, ReturnKind::Boolean);
    OverrideSel(base, "_hasKeyAppearance", Replacement::AppearsActive, ReturnKind::Boolean);
    OverrideSel(base, "voidThing", Replacement::AppearsActive, ReturnKind::Boolean);  // wrong type
    OverrideSel(base, "missing", Replacement::AppearsActive, ReturnKind::Boolean);
    OverrideSel(nullptr, "_hasKeyAppearance", Replacement::AppearsActive, ReturnKind::Boolean);
    ASSERT_EQ(Overrides().overridden.size(), before + 1);
    EXPECT_EQ(Overrides().overridden.back(), "OverrideBase._hasKeyAppearance");

    auto window = std::make_shared<model::ModelWindow>(derived);
    ASSERT_NE(OrigImpFor(*window, "_hasKeyAppearance"), nullptr);
    // A copy of the counters, not a reference, so it can be compared after the calls below.
    const auto asks = Overrides().asks;
    EXPECT_FALSE(AsBool(window->Send("_hasKeyAppearance")));  // not held: passes through
    EXPECT_EQ(Overrides().asks, asks);
    // From here on the same call answers true although the original returns false, and each answer
    // is counted under the selector's name.
    Overrides().heldWindows.push_back(window);
    EXPECT_TRUE(AsBool(window->Send("_hasKeyAppearance")));
    // The counter may already exist from an earlier test, so one more than the old value is
    // expected, or 1 if there was none.
    EXPECT_EQ(Overrides().asks["_hasKeyAppearance"],
              asks.count("_hasKeyAppearance") ? asks.at("_hasKeyAppearance") + 1 : 1);
    // The held list has weak references only: dropping this last owner ends the window even though
    // it is still listed.
    window.reset();
    EXPECT_FALSE(IsHeld(nullptr));
    EXPECT_TRUE(std::none_of(Overrides().heldWindows.begin(), Overrides().heldWindows.end(),
                             [](const auto& w) { return !w.expired(); }));
}

// Losing focus sets off the pin's own handling and may also let other code close the window in the
// middle of it. The pin has to go with the window, and nothing may bring it back afterwards.
TEST_F(GlassTest, AHandlerThatClosesTheWindowLeavesNoPinBehind) {
    auto& world = World::Get();
    auto window = GlassSystemWindow();
    model::SetWindowKey(window, true);
    PinWindowLook(window, std::nullopt, std::nullopt);
    ASSERT_NE(LookPins().Find(*window), nullptr);
    // Another observer of the resign notification closes the window while it is being posted.
    auto closer = platform::AddObserver(platform::kWindowDidResignKeyNotification, window.get(),
                                        [&] { world.CloseWindow(window); });
    // Taken while the window is in use, so the pin can be looked up by number after the close.
    const uint64_t identity = platform::WindowIdentity(*window);
    model::SetWindowKey(window, false);
    EXPECT_EQ(LookPins().Find(identity), nullptr);
    platform::RemoveObserver(closer);
    // With the test's own observer removed, a remaining one would belong to the pin.
    EXPECT_EQ(model::Services().centre.ObserverCount(), 0u);
    std::weak_ptr<model::ModelWindow> weak = window;
    window.reset();
    // Nothing else, such as a scheduled block, may still own the window.
    EXPECT_TRUE(weak.expired());
    // 3 s is past the last scheduled delay of 2 s, so every pending re-application has had its
    // turn.
    world.Advance(3);  // the scheduled re-applications find nothing and do nothing
    EXPECT_EQ(LookPins().Size(), 0u);
}

// Without a glass view the probe still succeeds in part and ends with a note, which callers can
// find as the last key.
TEST_F(GlassTest, GlassProbeListsNineSubviewsAndEndsWithANoteWithoutGlass) {
    auto& world = World::Get();
    auto window = world.CreateWindow({400, 300}, 2);
    HandleArg handle{true, 8, model::AddressOf(window->contentView.get())};
    ASSERT_TRUE(Attach(handle).Ok());
    Result plain = GlassProbe(handle);
    EXPECT_EQ(std::get<std::string>(At(plain, "note")), "no glass view");
    EXPECT_EQ(plain.entries.back().first, "note");

    world.SetOperatingSystem(26);
    // Switching the material after the system is set to 26 gives the existing backdrop a glass
    // view.
    ASSERT_TRUE(SetMaterial(handle, [] {
                    return MaterialArgs{std::nullopt, "liquidGlass", std::nullopt};
                }).Ok());
    platform::ViewRef glass = g_backdrops.begin()->second.glassView;
    ASSERT_NE(glass, nullptr);
    // 11 added subviews are more than the 9 that get listed.
    for (int i = 0; i < 11; ++i) {
        glass->AddSubview(platform::CreateView(world.FindClass("NSView"), {{0, 0}, {1, 1}}),
                          platform::ViewPosition::kAbove, nullptr);
    }
    Result r = GlassProbe(handle);
    ASSERT_TRUE(r.Ok());
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.entries) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "windowIsKey", "windowIsMain", "appIsActive",
                                              "glassClass", "props", "subviews", "layers"}));
    EXPECT_EQ(std::get<std::vector<ResultRef>>(At(r, "subviews")).size(), 9u);
    // The model counts calls that a probe must not make on a view; this shows that the walk above
    // made none.
    EXPECT_EQ(model::ForbiddenCalls(*glass), 0);
}

// Six glass views lie outside any other glass, one directly and five in a wrapper, which shows
// that plain views are searched. The walk stops at the fourth.
TEST_F(GlassTest, StatsVisitAtMostFourGlassViewsWithoutDescendingIntoThem) {
    auto& world = World::Get();
    auto window = GlassSystemWindow();
    platform::Class* glassClass = world.FindClass("NSGlassEffectView");
    auto outer = platform::CreateView(glassClass, {{0, 0}, {10, 10}});
    // A glass inside a glass is not visited.
    outer->AddSubview(platform::CreateView(glassClass, {{0, 0}, {5, 5}}),
                      platform::ViewPosition::kAbove, nullptr);
    window->contentView->AddSubview(outer, platform::ViewPosition::kAbove, nullptr);
    auto wrapper = platform::CreateView(world.FindClass("NSView"), {{0, 0}, {10, 10}});
    window->contentView->AddSubview(wrapper, platform::ViewPosition::kAbove, nullptr);
    for (int i = 0; i < 5; ++i) {
        wrapper->AddSubview(platform::CreateView(glassClass, {{0, 0}, {10, 10}}),
                            platform::ViewPosition::kAbove, nullptr);
    }
    const LookStats stats = WindowLookStats(window);
    EXPECT_EQ(stats.backdrops.size(), 4u);
    // No pin was made for this window, so there are no counters to report.
    EXPECT_FALSE(stats.counters.has_value());
    ASSERT_EQ(stats.backdrops[0].size(), 4u);
    EXPECT_EQ(stats.backdrops[0][2].first, "inputOuterRefractionAmount");
}

// A pin is found by its window and has its own lifetime: attaching and detaching a backdrop must
// neither reset nor remove it.
TEST_F(GlassTest, LookPinsLiveApartFromTheBackdropRecords) {
    auto window = World::Get().CreateWindow({400, 300}, 2);
    LookPin& pin = LookPins().FindOrCreate(*window);
    EXPECT_EQ(pin.opacity, 1.0f);
    pin.opacity = 0.25f;
    pin.captures = 3;
    LookPin& again = LookPins().FindOrCreate(*window);
    // The second call returns the same object, so the values written through the first reference
    // are seen.
    EXPECT_EQ(&again, &pin);
    EXPECT_EQ(again.opacity, 0.25f);
    EXPECT_EQ(again.captures, 3);

    HandleArg handle{true, 8, model::AddressOf(window->contentView.get())};
    ASSERT_TRUE(Attach(handle).Ok());
    ASSERT_TRUE(Detach(handle).Ok());
    ASSERT_NE(LookPins().Find(*window), nullptr);
    EXPECT_EQ(LookPins().Find(*window)->captures, 3);

    // After this the references `pin` and `again` must not be used. The next FindOrCreate starts a
    // new pin with its count at 0.
    LookPins().Erase(platform::WindowIdentity(*window));
    EXPECT_EQ(LookPins().FindOrCreate(*window).captures, 0);
}

// Windows are measured from the bottom left of the primary display, captures from the top left.
// The window's top is at 300 + 628 = 928, so its y becomes 900 - 928 = -28. Relative to the
// display that is -28 + 280 = 252, and x is 1500 - 1440 = 60.
TEST(DockGeometry, SourceRectanglesAndPixelSizes) {
    const platform::Rect primary{{0, 0}, {1440, 900}};
    const platform::Rect window{{1500, 300}, {800, 628}};
    // A display to the right of the primary one, raised 100 points: top-left bounds y = -280.
    const platform::Rect display{{1440, -280}, {1920, 1080}};
    EXPECT_EQ(DockSourceRect(window, display, primary), (platform::Rect{{60, 252}, {800, 628}}));
    EXPECT_EQ(WindowListRect(window, primary), (platform::Rect{{1500, -28}, {800, 628}}));
    // At scale 2 a half pixel goes up: 100.25 points are 200.5 pixels and give 201, and 0.25
    // points give 1 instead of vanishing.
    const std::pair<double, long> pixels[] = {{100.25, 201}, {100.75, 202}, {0.25, 1}, {1.5, 3}};
    for (const auto& [points, expected] : pixels)
        EXPECT_EQ(DockPixels(points, 2), expected) << points;
}

// The re-applications are spread over 2 s after the loss of focus. Each time is checked 1 ms
// before and 1 ms after, so an early, late or missing one shows up.
TEST_F(GlassTest, FocusLossSchedulesNineReapplicationsAtTheirDelays) {
    auto& world = World::Get();
    auto window = GlassSystemWindow();
    auto glass = platform::CreateView(world.FindClass("NSGlassEffectView"), {{0, 0}, {400, 300}});
    window->contentView->AddSubview(glass, platform::ViewPosition::kAbove, nullptr);
    // The window must be key when it is pinned, so that the look captured is the active one.
    model::SetWindowKey(window, true);
    ASSERT_EQ(PinWindowLook(window, std::nullopt, std::nullopt).captures, 1);

    model::SetWindowKey(window, false);  // the glass turns inactive; each re-application restores
    const double start = world.clock.Now();
    // Takes a time counted from the focus loss and moves the clock by what is left until then, so
    // the delays below don't add up.
    auto restoresAt = [&](double ms) {
        world.Advance(start + ms / 1000 - world.clock.Now());
        return LookPins().Find(*window)->restores;
    };
    int32_t expected = 0;
    for (double delay : {0.0, 60.0, 120.0, 200.0, 300.0, 400.0, 600.0, 1000.0, 2000.0}) {
        // The first one is due at once, so there is no moment before it to check.
        if (delay > 0) {
            EXPECT_EQ(restoresAt(delay - 1), expected) << delay;
        }
        EXPECT_EQ(restoresAt(delay + 1), ++expected) << delay;
    }
    // Long after the last delay the count is still nine and the queue is empty, so the schedule
    // ends by itself.
    EXPECT_EQ(restoresAt(5000), 9);
    EXPECT_EQ(model::Services().queue.Pending(), 0u);
}

}  // namespace
}  // namespace kv

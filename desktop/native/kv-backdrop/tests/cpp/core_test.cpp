// Core operations on plain records, without Node.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <utility>

#include "core/exports.h"
#include "core/radius.h"
#include "core/shape.h"
#include "core/window_export.h"
#include "platform/model/model.h"

namespace kv {
namespace {

using model::World;
using platform::Rect;

// Starts each test with one 800 x 600 window at scale 2 that already has a backdrop attached,
// reached through `handle` as a caller of the exports would reach it.
class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both g_backdrops and the model world are global, so whatever an earlier test left must
        // go before the new window is made.
        g_backdrops.clear();
        World::Get().Reset();
        window = World::Get().CreateWindow({800, 600}, 2);
        // Mimics the native window handle a host passes: a buffer of 8 bytes, the size of a
        // pointer, holding the address of the content view.
        handle.isBuffer = true;
        handle.length = 8;
        handle.address = model::AddressOf(window->contentView.get());
        ASSERT_TRUE(Attach(handle).Ok());
        // The map was just emptied, so its first entry is this window's. The pointer is good only
        // while that entry stays in g_backdrops.
        record = &g_backdrops.begin()->second;
    }
    void TearDown() override { g_backdrops.clear(); }

    std::shared_ptr<model::ModelWindow> window;
    HandleArg handle;
    Backdrop* record = nullptr;
};

// Entries keep the order in which they were first set. Fail turns the existing "ok" to false in
// place and appends its two keys, so values reported before the failure survive.
TEST(ResultTest, FailKeepsEarlierKeysAndOkStaysFirst) {
    Result r;
    SetB(r, "ok", true);
    SetN(r, "ceiling", 5);
    Fail(r, "apply", "no mask");
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.entries) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ceiling", "failedStep", "reason"}));
    EXPECT_FALSE(r.Ok());
    Result fresh = FailNew("handle", std::nullopt);
    // A failure without a reason still carries a text, so callers can read "reason" without a
    // check for its presence.
    EXPECT_EQ(std::get<std::string>(*fresh.Get("reason")), "(none)");
    EXPECT_EQ(fresh.entries.size(), 3u);
}

// kAll puts the exception name before the reason and fills in "(no reason)". kPlatformOnly gives
// the reason alone and uses the name only when there is none.
TEST(ResultTest, ExceptionTexts) {
    platform::PlatformException named("NSRangeException", "index 3 beyond bounds");
    platform::PlatformException bare("NSGenericException", std::nullopt);
    EXPECT_EQ(ExceptionText(GuardMode::kAll, named), "NSRangeException: index 3 beyond bounds");
    EXPECT_EQ(ExceptionText(GuardMode::kAll, bare), "NSGenericException: (no reason)");
    EXPECT_EQ(ExceptionText(GuardMode::kPlatformOnly, named), "index 3 beyond bounds");
    EXPECT_EQ(ExceptionText(GuardMode::kPlatformOnly, bare), "NSGenericException");
}

// The layer gets a radius between 0 and half the shorter side, here 40/2 = 20, while the record
// keeps the requested number. 100 is therefore written as 20 but remembered as 100, and NaN is
// written as 0 but remembered as NaN.
TEST_F(CoreTest, BuildMaskClampsTheLayerAndStoresTheRadiusAsGiven) {
    struct Case {
        double radius;
        double written;
    };
    for (Case c : {Case{100, 20}, Case{-5, 0}, Case{NAN, 0}, Case{0, 0}, Case{7, 7}}) {
        platform::TransactionBegin();
        // Without this, Core Animation would animate the property changes implicitly instead of
        // applying them at once.
        platform::TransactionSetDisableActions(true);
        BuildMask(*record, window, {{0, 0}, {120, 40}}, c.radius);
        platform::TransactionCommit();
        EXPECT_EQ(record->mask->CornerRadius(), c.written) << c.radius;
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.radius)) {
            EXPECT_TRUE(std::isnan(record->radius));
        } else {
            EXPECT_EQ(record->radius, c.radius);
        }
        EXPECT_EQ(record->mask->ContentsScale(), 2);
        EXPECT_EQ(record->maskRect, (Rect{{0, 0}, {120, 40}}));
    }
}

// With no mask there is no layer to change, but the shape must still be recorded and the call must
// succeed. Unlike BuildMask, the record gets the limited radius here: 90 on a 40 x 40 box is kept
// as 20.
TEST_F(CoreTest, ApplyShapeNowRemembersTheShapeWithoutAMask) {
    record->mask.reset();
    EXPECT_FALSE(ApplyShapeNow(*record, {{5, 6}, {40, 40}}, 90).has_value());
    EXPECT_EQ(record->maskRect, (Rect{{5, 6}, {40, 40}}));
    EXPECT_EQ(record->radius, 20);
}

// The exports take a function that reads the arguments, so the read can throw inside the export.
// These cases fix what becomes of each kind of exception.
TEST_F(CoreTest, ArgumentReadersThatThrowFailAtArgs) {
    Result r = SetShape(handle, []() -> ShapeArgs { throw std::runtime_error("getter"); });
    EXPECT_EQ(std::get<std::string>(*r.Get("failedStep")), "args");
    EXPECT_EQ(std::get<std::string>(*r.Get("reason")), "C++ exception");
    // setTint and setGlassFit hand the host's own error back and report any other C++ exception.
    auto hostError = [] {
        return HostError{std::make_exception_ptr(std::runtime_error("getter")), "getter"};
    };
    // The error wrapped inside HostError comes out, not HostError itself, so the host sees its own
    // exception again.
    EXPECT_THROW(SetTint(handle, [&]() -> ColourArg { throw hostError(); }), std::runtime_error);
    EXPECT_THROW(SetGlassFit(handle, [&]() -> bool { throw hostError(); }), std::runtime_error);
    // The two exports name different steps for the same exception: "args" for setTint, "handle"
    // for setGlassFit.
    for (auto [result, step] :
         {std::pair{SetTint(handle, []() -> ColourArg { throw std::bad_alloc(); }), "args"},
          std::pair{SetGlassFit(handle, []() -> bool { throw std::bad_alloc(); }), "handle"}}) {
        EXPECT_EQ(std::get<std::string>(*result.Get("failedStep")), step);
        EXPECT_EQ(std::get<std::string>(*result.Get("reason")), "C++ exception");
    }
    // A platform exception from the reader is reported by its reason alone, without the exception
    // name in front.
    Result t = SetTint(handle, []() -> ColourArg {
        throw platform::PlatformException("NSGenericException", "bad colour");
    });
    EXPECT_EQ(std::get<std::string>(*t.Get("reason")), "bad colour");
}

// Unlike setTint and setGlassFit, these four turn a host error into a failed result. An empty
// message is replaced by a fixed text, so the reason is not blank.
TEST_F(CoreTest, TheHostsOwnErrorIsTheReasonOfEveryExportThatReportsIt) {
    // Thrown when the arguments are read, as the binding throws a getter's exception.
    auto host = [](std::string message) {
        return HostError{std::make_exception_ptr(std::runtime_error("host")), std::move(message)};
    };
    using Export = std::function<Result(HostError)>;
    // One signature for all four, although their readers return different argument types; each
    // lambda makes a reader that throws the given error.
    const std::pair<const char*, Export> exports[] = {
        {"setShape",
         [&](HostError e) { return SetShape(handle, [&]() -> ShapeArgs { throw e; }); }},
        {"setMaterial",
         [&](HostError e) { return SetMaterial(handle, [&]() -> MaterialArgs { throw e; }); }},
        {"setEdge", [&](HostError e) { return SetEdge(handle, [&]() -> EdgeArgs { throw e; }); }},
        {"animateShape",
         [&](HostError e) { return AnimateShape(handle, [&]() -> AnimateArgs { throw e; }); }},
    };
    for (const auto& [name, call] : exports) {
        for (const auto& [message, reason] :
             {std::pair{"boom", "boom"}, std::pair{"", "exception thrown by the host"}}) {
            Result r = call(host(message));
            EXPECT_FALSE(r.Ok()) << name;
            EXPECT_EQ(std::get<std::string>(*r.Get("failedStep")), "args") << name;
            EXPECT_EQ(std::get<std::string>(*r.Get("reason")), reason) << name;
        }
    }
}

// The same call is made with and without a window system. Only the switch in the model differs, so
// a difference in the answers has to come from the platform query.
TEST(CapabilitiesTest, EngineAndCompositorComeFromThePlatform) {
    World::Get().Reset();
    auto text = [](const Result& r, const char* key) { return std::get<std::string>(*r.Get(key)); };
    auto flag = [](const Result& r, const char* key) { return std::get<bool>(*r.Get(key)); };
    Result present = Capabilities();
    EXPECT_EQ(text(present, "engine"), "NSVisualEffectView + CALayer mask (Core Animation)");
    EXPECT_TRUE(flag(present, "compositorCreated"));
    EXPECT_TRUE(flag(present, "platformSupported"));

    World::Get().SetWindowSystem(false);
    Result absent = Capabilities();
    // World is shared by the tests, so the window system is switched back on as soon as the call
    // is done. The result already holds its values.
    World::Get().SetWindowSystem(true);
    EXPECT_EQ(text(absent, "engine"), "none (no window system backend on this platform)");
    EXPECT_FALSE(flag(absent, "compositorCreated"));
    EXPECT_FALSE(flag(absent, "platformSupported"));
    EXPECT_FALSE(text(absent, "version").empty());
}

// Runs the window-changing exports in turn and then reads the model's counters. An open
// transaction would hold back later layer changes, and an extra commit would close one that
// belongs to someone else.
TEST_F(CoreTest, WindowWorkLeavesNoTransactionOpenAndNoImplicitAnimation) {
    // Reads record->mask when called, so the check at the end sees the mask in use by then, even
    // if a call above replaced it.
    auto attached = [&] { return std::static_pointer_cast<model::ModelLayer>(record->mask); };
    EXPECT_TRUE(SetMaterial(handle, [] { return MaterialArgs{}; }).Ok());
    EdgeArgs edge;
    edge.isObject = true;
    edge.opacity = 1;
    EXPECT_TRUE(SetEdge(handle, [&] { return edge; }).Ok());
    ShapeArgs shape;
    shape.isObject = true;
    shape.w = 100;
    shape.h = 100;
    EXPECT_TRUE(SetShape(handle, [&] { return shape; }).Ok());
    EXPECT_TRUE(SetTint(handle, [] { return ColourArg{1.0, 2.0, 3.0, 0.5}; }).Ok());
    EXPECT_TRUE(Reassert(handle).Ok());
    EXPECT_EQ(World::Get().openTransactions, 0);
    EXPECT_EQ(World::Get().unbalancedCommits, 0);
    EXPECT_EQ(attached()->implicitAnimations, 0);
    for (const auto& rim : {record->rimDark, record->rimLight}) {
        EXPECT_EQ(std::static_pointer_cast<model::ModelLayer>(rim)->implicitAnimations, 0);
    }
}

// The mask grows from 100 to 300 within 1 s and the rims appear halfway. They must join at the
// mask's start time: at 0.5 s both show 200, whereas a rim starting its own run now would show
// 100.
TEST_F(CoreTest, ARimGrownMidAnimationFollowsTheMask) {
    auto grow = std::make_shared<platform::BasicAnimation>();
    grow->keyPath = "bounds";
    grow->from = platform::AnimValue{0, 0, 100, 100};
    grow->to = platform::AnimValue{0, 0, 300, 300};
    grow->duration = 1;
    double start = World::Get().clock.Now();
    record->mask->AddAnimation(grow, "bounds");
    // AddAnimation stores a copy and stamps the start time on that, so the time has to be read
    // back with AnimationForKey and not from `grow`.
    EXPECT_EQ(grow->beginTime, 0) << "the caller's object stays as it was";
    EXPECT_EQ(record->mask->AnimationForKey("bounds")->beginTime, start);
    World::Get().Advance(0.5);

    EdgeArgs edge;
    edge.isObject = true;
    edge.opacity = 1;
    ASSERT_TRUE(SetEdge(handle, [&] { return edge; }).Ok());  // grows the rims now
    World::Get().Render();
    auto shown = [](const platform::LayerRef& layer) {
        // The presentation layer has the value on screen during an animation; the layer's own
        // bounds would be the model value.
        return layer->PresentationLayer()->Bounds();
    };
    EXPECT_EQ(shown(record->mask), (Rect{{0, 0}, {200, 200}}));
    EXPECT_EQ(shown(record->rimDark), shown(record->mask));
}

// Accepts what strtod reads, including hex (0x1p3 is 8), exponents and leading white space, and
// also a space before the sign. 1e-999 underflows to 0 and is still accepted.
TEST(RadiusTextTest, PercentForms) {
    struct Case {
        std::string text;
        bool ok;
        double value;
    };
    // The text with a zero byte is built with an explicit length, because the literal alone would
    // end at that byte and lose its percent sign.
    for (const Case& c :
         {Case{"50%", true, 50}, Case{"0x1p3%", true, 8}, Case{"\t12.5e0 %", true, 12.5},
          Case{"1e-999%", true, 0}, Case{std::string("5\0%", 3), true, 5}, Case{"%50", false, 0},
          Case{"", false, 0}}) {
        // The -1 is a marker outside the expected values, so a parser that reports success without
        // storing a number is noticed.
        double value = -1;
        std::string error;
        EXPECT_EQ(ParsePercentText(c.text, value, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

// strtod follows LC_NUMERIC, so a plain call would stop at the point in "12.5%" under such a
// locale and find no percent sign after the 12.
TEST(RadiusTextTest, ReadsTheSameUnderACommaDecimalLocale) {
    // CI images carry no compiled locales: compile one whose decimal separator is a comma.
    std::string dir = ::testing::TempDir() + "kv_locale_" + std::to_string(getpid());
    std::string compile = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                          "/de_DE.UTF-8' >/dev/null 2>&1";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    // glibc looks for compiled locales under LOCPATH, so it must be set before setlocale is
    // called.
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Shows that the comma locale is really in force; without this the check below could pass
    // under the ordinary one.
    EXPECT_EQ(std::strtod("12,5", nullptr), 12.5) << "the locale reads a comma";
    double value = -1;
    std::string error;
    bool ok = ParsePercentText("12.5%", value, error);
    // Locale and environment belong to the whole process, so they are put back before the results
    // are checked.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(value, 12.5);
}

}  // namespace
}  // namespace kv

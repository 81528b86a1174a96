// Core operations on plain records, without Node.
#include <gtest/gtest.h>

#include <cmath>

#include "core/exports.h"
#include "core/module.h"
#include "core/radius.h"
#include "core/shape.h"
#include "platform/model/model.h"

namespace kv {
namespace {

using model::World;
using platform::Rect;

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_backdrops.clear();
        World::Get().Reset();
        window = World::Get().CreateWindow({800, 600}, 2);
        handle.isBuffer = true;
        handle.length = 8;
        handle.address = model::AddressOf(window->contentView.get());
        ASSERT_TRUE(Attach(handle).Ok());
        record = &g_backdrops.begin()->second;
    }
    void TearDown() override { g_backdrops.clear(); }

    std::shared_ptr<model::ModelWindow> window;
    HandleArg handle;
    Backdrop* record = nullptr;
};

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
    EXPECT_EQ(std::get<std::string>(*fresh.Get("reason")), "(none)");
    EXPECT_EQ(fresh.entries.size(), 3u);
}

TEST(ResultTest, ExceptionTexts) {
    platform::PlatformException named("NSRangeException", "index 3 beyond bounds");
    platform::PlatformException bare("NSGenericException", std::nullopt);
    EXPECT_EQ(ExceptionText(GuardMode::kAll, named), "NSRangeException: index 3 beyond bounds");
    EXPECT_EQ(ExceptionText(GuardMode::kAll, bare), "NSGenericException: (no reason)");
    EXPECT_EQ(ExceptionText(GuardMode::kPlatformOnly, named), "index 3 beyond bounds");
    EXPECT_EQ(ExceptionText(GuardMode::kPlatformOnly, bare), "NSGenericException");
}

TEST_F(CoreTest, BuildMaskClampsTheLayerAndStoresTheRadiusAsGiven) {
    struct Case {
        double radius;
        double written;
    };
    for (Case c : {Case{100, 20}, Case{-5, 0}, Case{NAN, 0}, Case{0, 0}, Case{7, 7}}) {
        platform::TransactionBegin();
        platform::TransactionSetDisableActions(true);
        BuildMask(*record, window, {{0, 0}, {120, 40}}, c.radius);
        platform::TransactionCommit();
        EXPECT_EQ(record->mask->CornerRadius(), c.written) << c.radius;
        if (std::isnan(c.radius)) {
            EXPECT_TRUE(std::isnan(record->radius));
        } else {
            EXPECT_EQ(record->radius, c.radius);
        }
        EXPECT_EQ(record->mask->ContentsScale(), 2);
        EXPECT_EQ(record->maskRect, (Rect{{0, 0}, {120, 40}}));
    }
}

TEST_F(CoreTest, ApplyShapeNowRemembersTheShapeWithoutAMask) {
    record->mask.reset();
    EXPECT_FALSE(ApplyShapeNow(*record, {{5, 6}, {40, 40}}, 90).has_value());
    EXPECT_EQ(record->maskRect, (Rect{{5, 6}, {40, 40}}));
    EXPECT_EQ(record->radius, 20);
}

TEST_F(CoreTest, ArgumentReadersThatThrowFailAtArgs) {
    Result r = SetShape(handle, []() -> ShapeArgs { throw std::runtime_error("getter"); });
    EXPECT_EQ(std::get<std::string>(*r.Get("failedStep")), "args");
    EXPECT_EQ(std::get<std::string>(*r.Get("reason")), "C++ exception");
    // setTint catches only platform exceptions.
    EXPECT_THROW(SetTint(handle, []() -> ColourArg { throw std::runtime_error("getter"); }),
                 std::runtime_error);
    Result t = SetTint(handle, []() -> ColourArg {
        throw platform::PlatformException("NSGenericException", "bad colour");
    });
    EXPECT_EQ(std::get<std::string>(*t.Get("reason")), "bad colour");
}

TEST_F(CoreTest, WindowWorkLeavesNoTransactionOpenAndNoImplicitAnimation) {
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

TEST(RadiusTextTest, PercentForms) {
    struct Case {
        std::string text;
        bool ok;
        double value;
    };
    for (const Case& c :
         {Case{"50%", true, 50}, Case{"0x1p3%", true, 8}, Case{"\t12.5e0 %", true, 12.5},
          Case{"1e-999%", true, 0}, Case{std::string("5\0%", 3), true, 5}, Case{"%50", false, 0},
          Case{"", false, 0}}) {
        double value = -1;
        std::string error;
        EXPECT_EQ(ParsePercentText(c.text, value, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace kv

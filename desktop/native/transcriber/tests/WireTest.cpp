/*
 * Checks how events become JSON lines, which of them are refused, and that the process clock has
 * one fixed origin. Events are passed to serializeEvent() directly, and through emit() with an
 * EventCapture collecting what comes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EventCapture.h"
#include "audio/ProcessClock.h"
#include "wire/Wire.h"

namespace kv {
namespace {

using nlohmann::json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Wire, SerializesCompactSingleLineJson) {
    const Event event{{"type", std::string("segment")},
                      {"text", std::string("a \"quoted\"\nline\tcaf\xc3\xa9 \xe2\x80\x94")},
                      {"final", true},
                      {"bytes", std::int64_t{8190}},
                      {"start", 0.25},
                      {"e", std::vector<double>{-9.21, 0.0}}};
    const auto text = serializeEvent(event);
    ASSERT_TRUE(text);
    // The text holds a newline, so this passes only if it is written as an escape and the event
    // stays on one line.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    // None of the values contains a colon, so a match could only come from spacing between key and
    // value.
    EXPECT_EQ(text->find(": "), std::string::npos);
    const json parsed = json::parse(*text);
    EXPECT_EQ(parsed["text"], "a \"quoted\"\nline\tcaf\xc3\xa9 \xe2\x80\x94");
    EXPECT_EQ(parsed["bytes"], 8190);
    EXPECT_EQ(parsed["e"], json::array({-9.21, 0.0}));
    EXPECT_EQ(parsed["final"], true);
}

// JSON has no NaN or infinity and must be valid UTF-8. One bad number inside an array is enough to
// refuse the whole event.
TEST(Wire, DropsEventsThatCannotBeWritten) {
    const Event cases[] = {
        {{"type", std::string("segment")}, {"start", nan}},
        {{"type", std::string("segment")}, {"end", inf}},
        {{"type", std::string("env")}, {"e", std::vector<double>{0.1, -inf}}},
        {{"type", std::string("error")}, {"error", std::string("bad \xff\xfe utf-8")}},
    };
    testing::EventCapture capture;
    for (const auto& event : cases) {
        EXPECT_FALSE(serializeEvent(event));
        emit(event);
    }
    // A valid event after the bad ones shows that output still works; being the only one captured,
    // it shows that the others left nothing.
    emit(statusEvent("stopped"));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], "stopped");
}

TEST(Wire, ProcessEpochIsFixedAtFirstUse) {
    const auto first = processEpoch();
    EXPECT_EQ(processEpoch(), first);
    const double a = secondsSinceEpoch();
    const double b = secondsSinceEpoch();
    EXPECT_GE(a, 0);
    // Two readings may fall on the same tick, so equal values are allowed.
    EXPECT_GE(b, a);
}

}  // namespace
}  // namespace kv

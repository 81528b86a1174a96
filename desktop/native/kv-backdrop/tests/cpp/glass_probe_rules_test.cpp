/*
 * Pins the pure rules a glass probe works by, with plain strings and no views. A method name
 * decides whether a method is reported and whether it counts as an action, the return type decides
 * how it may be called, and long texts are cut to a limit.
 */
#include "core/glass_probe_rules.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(GlassProbeRules, DecidesWhichMethodsAreReportedAndWhichAreCalled) {
    struct Case {
        const char* name;
        bool reported;
        bool action;
    };
    // Setters and names that take an argument (with a colon) are left out even when they contain a
    // word such as "active" or "Key".
    const Case cases[] = {
        {"_hasActiveAppearance", true, false}, {"isKeyWindow", true, false},
        {"updateKeyState", true, true},        {"_updateSubduedState", true, true},
        {"__updateState", true, false},  // only one underscore is stripped
        {"setActiveState", false, false},      {"_setKeyState", false, false},
        {"activeStateForKey:", false, false},  {"frame", false, false},
        {"tearDownHighlight", true, true},     {"endFocus", true, true},
        {"contrastVariant", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsProbedMethodName(c.name), c.reported) << c.name;
        // The action rule is only checked for reported names; for the others its answer has no
        // bearing here.
        if (c.reported) {
            EXPECT_EQ(IsActionMethodName(c.name), c.action) << c.name;
        }
    }
}

TEST(GlassProbeRules, CallsByTheFirstCharacterOfTheReturnType) {
    // Only the first character counts, so a struct encoding is judged by its brace. An empty type
    // must be handled as well.
    const std::pair<const char*, ProbeCall> cases[] = {
        {"B", ProbeCall::Unsigned32},  {"I", ProbeCall::Unsigned32},
        {"L", ProbeCall::Unsigned64},  {"Q", ProbeCall::Unsigned64},
        {"c", ProbeCall::Signed32},    {"i", ProbeCall::Signed32},
        {"l", ProbeCall::Signed64},    {"q", ProbeCall::Signed64},
        {"d", ProbeCall::Double},      {"f", ProbeCall::NotCallable},
        {"@", ProbeCall::NotCallable}, {"{CGRect=}", ProbeCall::NotCallable},
        {"", ProbeCall::NotCallable},
    };
    for (const auto& [type, call] : cases) EXPECT_EQ(ProbeCallFor(type), call) << type;
}

TEST(GlassProbeRules, CutsLongTexts) {
    EXPECT_EQ(ProbeReturnType(std::string(40, 'x')).size(), 31u);
    EXPECT_EQ(CutProbeText(std::string(200, 'a')), std::string(80, 'a'));
    EXPECT_EQ(CutProbeText("short"), "short");
    std::string dots;
    // A two-byte UTF-8 character. A cut at 80 bytes would keep just 40 of them.
    for (int i = 0; i < 100; ++i) dots += "\xC2\xB7";
    EXPECT_EQ(CutProbeText(dots).size(), 160u);  // 80 characters of two bytes each
}

}  // namespace
}  // namespace kv

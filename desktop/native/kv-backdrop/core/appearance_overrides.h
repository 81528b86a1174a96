// Active-appearance overrides: replaced getters that keep a held window's glass in its active look,
// and the replacement machinery shared with the dock picture (miniaturize:).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kv {

inline constexpr std::array<std::string_view, 6> kAppearanceSelectors = {
    "_hasActiveAppearance", "_hasActiveAppearanceIgnoringKeyFocus",
    "hasKeyAppearance",     "_hasKeyAppearance",
    "hasMainAppearance",    "_hasMainAppearance"};
inline constexpr std::string_view kWindowChangedKeyState = "_windowChangedKeyState";
inline constexpr std::string_view kGlassViewClass = "NSGlassEffectView";

enum class ReturnKind { Boolean, Void };

// Selectors are names in this run time, so the key orders by class pointer, then selector name.
using ImpKey = std::pair<const platform::Class*, std::string>;

// Process-wide; main thread only.
struct OverrideState {
    std::vector<std::weak_ptr<platform::Object>> heldWindows;
    std::map<ImpKey, platform::Imp> origImps;
    std::vector<std::string> overridden;
    std::map<std::string, int64_t> asks;
    bool refreshing = false;
    bool forcing = false;
    bool inMiniaturize = false;
};
OverrideState& Overrides();

bool IsHeld(const platform::Object* window);

// The replacement implementation for a kind of replacement and a selector: one per pair, so that
// "already replaced" is an identity check.
enum class Replacement {
    AppearsActive,
    WindowChangedKeyState,
    ForcedKey,
    ForcedAppActive,
    Miniaturize
};
platform::Imp ReplacementImp(Replacement replacement, const std::string& selector);

void OverrideSel(platform::Class* cls, const std::string& selector, Replacement replacement,
                 ReturnKind kind);
platform::Imp OrigImpFor(const platform::Object& object, const std::string& selector);

// The view is a glass view (the class looked up by name; none before the system has it).
bool IsGlassView(const platform::View& view);
void CollectGlassViews(const platform::ViewRef& view, std::vector<platform::ViewRef>& list,
                       int depth);
void CollectKeyStateViews(const platform::ViewRef& view, std::vector<platform::ViewRef>& list,
                          int depth);

void HoldActiveLook(const platform::WindowRef& window);

// The replacements, with the platform's method signature plus the selector they were sent.
platform::MsgValue KVAppearsActive(platform::Object& self, const std::string& selector,
                                   platform::MsgArgs args);
platform::MsgValue KVWindowChangedKeyState(platform::Object& self, const std::string& selector,
                                           platform::MsgArgs args);
platform::MsgValue KVForcedKey(platform::Object& self, const std::string& selector,
                               platform::MsgArgs args);
platform::MsgValue KVForcedAppActive(platform::Object& self, const std::string& selector,
                                     platform::MsgArgs args);
// Defined with the dock picture.
platform::MsgValue KVMiniaturize(platform::Object& self, const std::string& selector,
                                 platform::MsgArgs args);

// The answer of a boolean getter as sent through the run time.
bool AsBool(const platform::MsgValue& value);

}  // namespace kv

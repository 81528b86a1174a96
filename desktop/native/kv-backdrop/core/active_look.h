// Active-look pinning: capture the glass's filter inputs while the window shows the active look and
// write them back when it loses it, re-applied on a fixed schedule after every focus change.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/look_pin_record.h"
#include "core/result.h"
#include "platform/services.h"

namespace kv {

enum class LookMode { Capture, Restore };

struct Reapplication {
    double delayMs;  // 0: asynchronously, at once
    bool captureAllowed;
};
// After each focus change of a pinned window.
inline constexpr std::array<Reapplication, 9> kReapplications = {{{0, false},
                                                                  {60, false},
                                                                  {120, false},
                                                                  {200, false},
                                                                  {300, false},
                                                                  {400, true},
                                                                  {600, false},
                                                                  {1000, false},
                                                                  {2000, false}}};
inline constexpr double kLiveResizeReapplyMs = 150;

// The last recipe captured in the process, from any window.
extern RecipeRef g_lastRecipe;

// "opacity" argument: a number or nothing (then 1); clamped to 0..1, NaN gives 0.
double PinOpacity(std::optional<double> number);
LookMode LookModeFor(float opacity, bool active);

int SetSDFOpacity(const platform::LayerRef& layer, int depth, float opacity);
void CollectBackdrops(const platform::LayerRef& layer, std::vector<platform::LayerRef>& list,
                      int depth);
void PinLookInView(const platform::ViewRef& view, LookPin& pin, LookMode mode, bool captureAllowed,
                   int depth, int& counter);
void ApplyLook(const platform::WindowRef& window, LookPin& pin, bool captureAllowed, int& counter);
void WatchLook(const platform::WindowRef& window, LookPin& pin);

struct PinOutcome {
    double opacity = 1;
    bool activeLook = false;
    int glassViews = 0;
    int32_t captures = 0;
    int32_t restores = 0;
};
// The work of pinGlassLook once the window is known.
PinOutcome PinWindowLook(const platform::WindowRef& window, std::optional<double> opacity,
                         std::optional<bool> hold);

inline constexpr std::array<std::string_view, 4> kStatsFilterKeys = {
    "inputBleedOpacity", "inputBleedBlurRadius", "inputOuterRefractionAmount",
    "inputShadowOpacity"};

struct LookStats {
    bool key = false;
    std::optional<std::pair<int32_t, int32_t>> counters;  // captures, restores
    bool activeLook = false;
    std::map<std::string, int64_t> asks;
    std::vector<std::string> overridden;
    std::vector<std::vector<std::pair<std::string, double>>> backdrops;
};
LookStats WindowLookStats(const platform::WindowRef& window);

// A JavaScript-number-like filter value (bool is not a number here).
std::optional<double> NumberOf(const platform::MsgValue& value);

}  // namespace kv

// The picture the dock's minimise animation shows for a held window: a screenshot taken before the
// minimise, else a window-list image when it starts, else a translucent stand-in colour.
#pragma once

#include <functional>
#include <string_view>

#include "core/look_pin_record.h"
#include "platform/services.h"

namespace kv {

inline constexpr double kDockCaptureLimitMs = 350;
inline constexpr std::string_view kDockLogScreenCapture =
    "[liquid-glass] dock animation: picture of the glass in place (screen capture)";
inline constexpr std::string_view kDockLogWindowList =
    "[liquid-glass] dock animation: picture of the glass in place (window list, no colour bleed)";
inline constexpr std::string_view kDockLogStandIn =
    "[liquid-glass] dock animation: capture unavailable, translucent stand-in";
inline constexpr platform::Color kDockStandInColour{0.07, 0.075, 0.095, 0.62};
inline constexpr double kDockShotCornerRadius = 16;
inline constexpr double kDockShotFadeSeconds = 0.2;
inline constexpr double kGlassFadeInSeconds = 0.24;
inline constexpr platform::TimingFunction kDockShotFadeCurve{0.4, 0, 0.2, 1};

// Capture geometry. W: window frame (global, bottom-left origin); D: display bounds (global,
// top-left); P: primary screen frame. The result is in the display's own points, top-left.
platform::Rect DockSourceRect(const platform::Rect& w, const platform::Rect& d,
                              const platform::Rect& p);
// The window's area in global top-left coordinates, for the window-list capture.
platform::Rect WindowListRect(const platform::Rect& w, const platform::Rect& p);
// Points times scale, rounded to the nearest integer, halves away from zero.
long DockPixels(double points, double scale);

void WatchMiniaturize(const platform::WindowRef& window);
// Calls the completion exactly once, with an image or none, possibly on another thread.
void CaptureScreenAsSeen(const platform::WindowRef& window,
                         std::function<void(platform::ImageRef)> completion);
void PlaceDockShot(const platform::WindowRef& window, LookPin& pin,
                   const platform::ImageRef& image);

}  // namespace kv

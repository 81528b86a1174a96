/*
 * Lays a still picture of the window over its content for the time it is miniaturized, and removes
 * it when the window returns. WatchMiniaturize installs the replacement and the two observers.
 * KVMiniaturize holds the message back, captures the screen asynchronously, places the picture and
 * sends the message again. WillMiniaturize then uses that picture, or falls back to a window-list
 * image, or to a plain background with the glass hidden. DidDeminiaturize undoes whichever was
 * done, going by what the window's LookPin remembers.
 */
#include "core/dock_picture.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/appearance_overrides.h"

namespace kv {

using platform::ImageRef;
using platform::MsgArgs;
using platform::MsgValue;
using platform::Object;
using platform::Rect;
using platform::WindowRef;

namespace {

platform::WindowListCreateImageFn WindowListFunction() {
    static std::once_flag once;
    static platform::WindowListCreateImageFn fn = nullptr;
    std::call_once(once, [] {
        fn = reinterpret_cast<platform::WindowListCreateImageFn>(
            platform::FindLoadedFunction("CGWindowListCreateImage"));
    });
    return fn;
}

void FlushAndDisplay(platform::Window& window) {
    platform::TransactionFlush();
    platform::DisplayIfNeeded(window);
}

// Works on a copy, so the given image keeps its size. Only the size in points changes, not the
// pixels: a 1600 by 1200 pixel shot of an 800 by 600 window is drawn at 800 by 600.
ImageRef SizedTo(const ImageRef& image, platform::Size size) {
    auto sized = std::make_shared<platform::Image>(*image);
    sized->size = size;
    return sized;
}

void WillMiniaturize(const WindowRef& window, LookPin& pin) {
    if (pin.shotPlaced) {
        // The flag counts for one miniaturization; the next one needs a picture of its own.
        pin.shotPlaced = false;
        platform::SystemLog(kDockLogScreenCapture);
        FlushAndDisplay(*window);
        return;
    }
    const auto screens = platform::AllScreens();
    const Rect frame = window->Frame();
    if (window->ContentView() && WindowListFunction() != nullptr && !screens.empty()) {
        const ImageRef picture = WindowListFunction()(
            WindowListRect(frame, screens.front().frame),
            platform::kWindowListOnScreenBelowWindow | platform::kWindowListIncludingWindow,
            platform::WindowNumber(*window), platform::kWindowImageBestResolution);
        if (picture && picture->pixelWidth != 0) {
            PlaceDockShot(window, pin, SizedTo(picture, frame.size));
            platform::SystemLog(kDockLogWindowList);
            FlushAndDisplay(*window);
            return;
        }
    }
    // The saved colour also tells DidDeminiaturize that this path was taken and that the glass
    // must be shown again.
    pin.savedBackground = platform::WindowBackgroundColor(*window);
    platform::SetWindowBackgroundColor(*window, kDockStandInColour);
    std::vector<platform::ViewRef> glassViews;
    CollectGlassViews(window->ContentView(), glassViews, 0);
    for (const auto& glass : glassViews) platform::SetViewHidden(*glass, true);
    platform::SystemLog(kDockLogStandIn);
    FlushAndDisplay(*window);
}

void DidDeminiaturize(const WindowRef& window, LookPin& pin) {
    if (platform::ViewRef shot = pin.dockShot) {
        // The pin lets go before the fade starts, so a picture placed meanwhile is not mistaken
        // for this one. The completion keeps the old view alive until it is removed.
        pin.dockShot.reset();
        platform::RunAnimationGroup(
            kDockShotFadeSeconds, kDockShotFadeCurve, [&] { platform::AnimateViewAlpha(*shot, 0); },
            [shot] { shot->RemoveFromSuperview(); });
    }
    if (pin.savedBackground) {
        platform::SetWindowBackgroundColor(*window, pin.savedBackground);
        pin.savedBackground.reset();
        std::vector<platform::ViewRef> glassViews;
        CollectGlassViews(window->ContentView(), glassViews, 0);
        for (const auto& glass : glassViews) {
            // Transparent before it is unhidden, so the glass fades in instead of appearing at
            // full strength for a moment.
            platform::SetViewAlpha(*glass, 0);
            platform::SetViewHidden(*glass, false);
            platform::RunAnimationGroup(
                kGlassFadeInSeconds, std::nullopt, [&] { platform::AnimateViewAlpha(*glass, 1); },
                [glass] { platform::SetViewAlpha(*glass, 1); });
        }
    }
}

// Notification handlers hold the window weakly and find its pin again by identity.
std::function<void()> WithPin(const WindowRef& window,
                              void (*handler)(const WindowRef&, LookPin&)) {
    return [weak = std::weak_ptr<platform::Window>(window), handler] {
        WindowRef w = weak.lock();
        if (!w) return;
        if (LookPin* pin = LookPins().Find(*w)) handler(w, *pin);
    };
}

}  // namespace

// Flips the window's bottom-left frame into top-left coordinates relative to its display. With a
// primary screen 900 high at 0, a display at (1440, 0) and a 300 high window at (1500, 100), x is
// 60 and y is 900 - 400 = 500.
Rect DockSourceRect(const Rect& w, const Rect& d, const Rect& p) {
    const double x = w.origin.x - d.origin.x;
    const double y = (p.origin.y + p.size.height) - (w.origin.y + w.size.height) - d.origin.y;
    return {{x, y}, w.size};
}

// The same flip, but in global coordinates: the window in the example above gives (1500, 500).
Rect WindowListRect(const Rect& w, const Rect& p) {
    return {{w.origin.x, (p.origin.y + p.size.height) - (w.origin.y + w.size.height)}, w.size};
}

// Rounds to the nearest pixel: 100.3 points at scale 2 is 200.6, so 201 and not 200.
long DockPixels(double points, double scale) {
    return std::lround(points * scale);
}

void WatchMiniaturize(const WindowRef& window) {
    LookPin& pin = LookPins().FindOrCreate(*window);
    // The observer marks the window as watched, so a second call does not register the handlers
    // twice.
    if (pin.miniaturizeObserver) return;
    OverrideSel(window->GetClass(), "miniaturize:", Replacement::Miniaturize, ReturnKind::Void);
    pin.miniaturizeObserver = platform::AddObserver(platform::kWindowWillMiniaturizeNotification,
                                                    window.get(), WithPin(window, WillMiniaturize));
    pin.deminiaturizeObserver =
        platform::AddObserver(platform::kWindowDidDeminiaturizeNotification, window.get(),
                              WithPin(window, DidDeminiaturize));
}

// Reports failure as a null image. The completion may run at once on the calling thread, when
// there is no screen, or later on a capture thread.
void CaptureScreenAsSeen(const WindowRef& window, std::function<void(ImageRef)> completion) {
    auto screen = platform::WindowScreen(*window);
    if (!screen) screen = platform::MainScreen();
    const auto screens = platform::AllScreens();
    if (!screen || screens.empty()) {
        completion(nullptr);
        return;
    }
    // Everything the completions need is read here and captured by value, so they never touch the
    // window from another thread.
    const uint32_t displayId = screen->displayId;
    const Rect frame = window->Frame();
    const Rect source =
        DockSourceRect(frame, platform::DisplayBounds(displayId), screens.front().frame);
    platform::ScreenshotConfig config;
    config.sourceRect = source;
    config.width = DockPixels(source.size.width, screen->backingScale);
    config.height = DockPixels(source.size.height, screen->backingScale);
    config.showsCursor = false;
    const platform::Size size = frame.size;
    // These completions run on the capture service's threads: they build the request and the
    // image only; the caller hands the image to the main queue.
    platform::GetShareableDisplays(
        false, true,
        [displayId, config, size, completion = std::move(completion)](
            std::vector<uint32_t> displays, bool failed) {
            if (failed ||
                std::find(displays.begin(), displays.end(), displayId) == displays.end()) {
                completion(nullptr);
                return;
            }
            platform::CaptureDisplayScreenshot(
                displayId, config, [size, completion](ImageRef image, bool shotFailed) {
                    completion(image && !shotFailed ? SizedTo(image, size) : nullptr);
                });
        });
}

void PlaceDockShot(const WindowRef& window, LookPin& pin, const ImageRef& image) {
    // At most one picture per window: an earlier one is taken out first, even if there turns out
    // to be no content view.
    if (pin.dockShot) {
        pin.dockShot->RemoveFromSuperview();
        pin.dockShot.reset();
    }
    platform::ViewRef content = window->ContentView();
    if (!content) return;
    platform::ViewRef shot = platform::CreateImageView(content->Bounds(), image);
    shot->SetAutoresizingMask(platform::kWidthSizable | platform::kHeightSizable);
    platform::SetViewCornerRadius(*shot, kDockShotCornerRadius, true);
    content->AddSubview(shot, platform::ViewPosition::kAbove, nullptr);
    pin.dockShot = std::move(shot);
}

// Runs for each window of the replaced class. Windows that are not held, have no pin or are
// already miniaturized go straight to the original, as does the message that finish sends again.
MsgValue KVMiniaturize(Object& self, const std::string& selector, MsgArgs args) {
    auto& state = Overrides();
    auto* window = dynamic_cast<platform::Window*>(&self);
    LookPin* pin = window ? LookPins().Find(*window) : nullptr;
    const bool defer = !state.inMiniaturize && window != nullptr && IsHeld(window) &&
                       pin != nullptr && !platform::IsMiniaturized(*window) &&
                       platform::OperatingSystemAtLeast(14, 0);
    if (!defer) {
        if (const platform::Imp orig = OrigImpFor(self, selector)) orig->fn(self, args);
        return {};
    }
    // A repeated request during a capture is dropped, because finish will send the message for
    // both.
    if (pin->capturing) return {};
    pin->capturing = true;

    const WindowRef strong = std::static_pointer_cast<platform::Window>(window->shared_from_this());
    const std::weak_ptr<platform::Window> weak = strong;
    auto done = std::make_shared<bool>(false);
    // Runs once, on the main queue: from the capture's completion or from the time limit.
    auto finish = [weak, done](ImageRef image) {
        // Both callers share this flag, so an image that arrives after the time limit is ignored
        // and the window is not miniaturized twice.
        if (*done) return;
        *done = true;
        WindowRef w = weak.lock();
        if (!w) return;
        if (LookPin* p = LookPins().Find(*w)) {
            p->capturing = false;
            // Without an image shotPlaced is not set here, which leaves WillMiniaturize to find a
            // fallback.
            if (image) {
                PlaceDockShot(w, *p, image);
                p->shotPlaced = true;
            }
        }
        FlushAndDisplay(*w);
        auto& flags = Overrides();
        // Makes the message sent below take the direct branch above; otherwise it would start
        // another capture.
        flags.inMiniaturize = true;
        try {
            w->Send("miniaturize:", {platform::ObjectRef{}});
        } catch (...) {
            // Left up, the flag would stop later miniaturizations from being deferred.
            flags.inMiniaturize = false;
            throw;
        }
        flags.inMiniaturize = false;
    };
    CaptureScreenAsSeen(strong, [finish](ImageRef image) {
        platform::DispatchAsync([finish, image] { finish(image); });
    });
    // The capture may be slow or never answer; the window is then miniaturized without its
    // picture.
    platform::DispatchAfter(kDockCaptureLimitMs, [finish] { finish(nullptr); });
    return {};
}

}  // namespace kv

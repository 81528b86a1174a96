// The rest of the window system that the key-frame animation, the glass diagnostics, the active
// look and the dock picture need: key-frame animations, the glass's filter objects, notifications,
// the main queue, displays, screen capture, images and the system log.
//
// Threading: main thread only, except where a function says otherwise.
// Errors: as in platform.h, an operation may raise PlatformException.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kv::platform {

// ---- Key-frame animations -------------------------------------------------------------------

struct KeyframeAnimation : Animation {
    std::vector<AnimValue> values;
    std::vector<double> keyTimes;
    // One per segment; a named linear function is kept apart from a cubic curve.
    std::vector<TimingFunction> timingFunctions;
    std::vector<bool> namedLinear;
    std::string calculationMode = "linear";

    std::shared_ptr<Animation> Clone() const override {
        return std::make_shared<KeyframeAnimation>(*this);
    }
};

// ---- Reflection and key-value coding ----------------------------------------------------------

// The description of a value, as `description` gives it ("(null)" for nil).
std::string Describe(const MsgValue& value);

// CAFilter: a key-value container. Which selectors it answers is the run time's business
// (RespondsTo "name", "type", "inputKeys").
class Filter : public Object {
  public:
    // "inputKeys": elements that are not strings are possible.
    virtual std::vector<MsgValue> InputKeys() = 0;
    // valueForKey: / setValue:forKey: (monostate for nil).
    virtual MsgValue Value(const std::string& key) = 0;
    virtual void SetValue(const std::string& key, const MsgValue& value) = 0;
    // nullptr when the filter does not support copying.
    virtual std::shared_ptr<Filter> Copy() const = 0;
};
using FilterRef = std::shared_ptr<Filter>;

// `filters` of a layer (empty when it has none) and `setFilters:`.
std::vector<FilterRef> LayerFilters(Layer& layer);
void SetLayerFilters(Layer& layer, std::vector<FilterRef> filters);
bool LayerHidden(Layer& layer);
// The `compositingFilter` as described, or nullopt when there is none.
std::optional<std::string> LayerCompositingFilter(Layer& layer);
// valueForKey: on a layer; monostate for nil.
MsgValue LayerValueForKey(Layer& layer, const std::string& key);

// NSApp.
ObjectRef SharedApplication();

// ---- Notifications ----------------------------------------------------------------------------

inline constexpr std::string_view kWindowDidBecomeKeyNotification =
    "NSWindowDidBecomeKeyNotification";
inline constexpr std::string_view kWindowDidResignKeyNotification =
    "NSWindowDidResignKeyNotification";
inline constexpr std::string_view kAppDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kAppDidResignActiveNotification =
    "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view kWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr std::string_view kWindowDidEndLiveResizeNotification =
    "NSWindowDidEndLiveResizeNotification";
inline constexpr std::string_view kWindowWillMiniaturizeNotification =
    "NSWindowWillMiniaturizeNotification";
inline constexpr std::string_view kWindowDidDeminiaturizeNotification =
    "NSWindowDidDeminiaturizeNotification";

// An opaque registration; removing it stops the handler for good.
using ObserverToken = std::shared_ptr<void>;
// `object` null observes every sender. The handler runs where the notification is posted.
ObserverToken AddObserver(std::string_view name, const Object* object,
                          std::function<void()> handler);
void RemoveObserver(const ObserverToken& token);

// ---- Main queue -------------------------------------------------------------------------------

// Any thread.
void DispatchAsync(std::function<void()> work);
void DispatchAfter(double delayMs, std::function<void()> work);

// ---- Windows, views, images, animation groups -------------------------------------------------

struct Image {
    long pixelWidth = 0;
    long pixelHeight = 0;
    Size size;           // points
    std::string source;  // where the picture came from
};
using ImageRef = std::shared_ptr<const Image>;

bool IsMiniaturized(Window& window);
int64_t WindowNumber(Window& window);
std::optional<Color> WindowBackgroundColor(Window& window);
void SetWindowBackgroundColor(Window& window, const std::optional<Color>& color);
void DisplayIfNeeded(Window& window);
void TransactionFlush();

void SetViewHidden(View& view, bool hidden);
double ViewAlpha(View& view);
void SetViewAlpha(View& view, double alpha);
// An NSImageView showing the image (scaling 1: axes independently), layer-backed.
ViewRef CreateImageView(const Rect& frame, const ImageRef& image);
void SetViewCornerRadius(View& view, double radius, bool masksToBounds);

// NSAnimationContext runAnimationGroup: `changes` run with the animator proxy on; `completion`
// runs on the main queue when the group ends.
void RunAnimationGroup(double duration, const std::optional<TimingFunction>& timing,
                       const std::function<void()>& changes, std::function<void()> completion);
// [[view animator] setAlphaValue:] inside a group: the value is set, its fade recorded.
void AnimateViewAlpha(View& view, double alpha);

// ---- Process, displays, screen capture ----------------------------------------------------------

bool OperatingSystemAtLeast(int64_t major, int64_t minor);

struct ScreenInfo {
    uint32_t displayId = 0;  // deviceDescription "NSScreenNumber"
    Rect frame;              // global, bottom-left origin
    double backingScale = 1;
};
std::optional<ScreenInfo> WindowScreen(Window& window);
std::optional<ScreenInfo> MainScreen();
std::vector<ScreenInfo> AllScreens();
// CGDisplayBounds: global, top-left origin.
Rect DisplayBounds(uint32_t displayId);

struct ScreenshotConfig {
    Rect sourceRect;  // display points, top-left origin
    long width = 0;
    long height = 0;
    bool showsCursor = false;
};
// Completions run on a thread of the capture service.
void GetShareableDisplays(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(std::vector<uint32_t> displayIds, bool failed)> done);
void CaptureDisplayScreenshot(uint32_t displayId, const ScreenshotConfig& config,
                              std::function<void(ImageRef image, bool failed)> done);

// A function of the loaded images, by name (dlsym-like); null when absent. Any thread.
void* FindLoadedFunction(const char* name);
// Its list options (on-screen below the window, including the window) and image option.
inline constexpr uint32_t kWindowListOnScreenBelowWindow = 4;
inline constexpr uint32_t kWindowListIncludingWindow = 8;
inline constexpr uint32_t kWindowImageBestResolution = 8;
// The shape of "CGWindowListCreateImage": rect in global top-left points.
using WindowListCreateImageFn = ImageRef (*)(const Rect& rect, uint32_t listOptions,
                                             int64_t windowNumber, uint32_t imageOptions);

// The system log (NSLog). Any thread.
void SystemLog(std::string_view line);

}  // namespace kv::platform

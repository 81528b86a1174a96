// Displays, screen capture and the window-list image, as the dock picture asks for them.
#include "platform/model/model_objects.h"
#include "platform/model/services.h"

#include "platform/model/log_sink.h"
#include "platform/model/window_list_image.h"

namespace kv::platform {

using model::Services;
using model::World;

namespace {

ScreenInfo InfoOf(const model::Screen& screen) {
    return {screen.displayId,
            {{screen.frame.x, screen.frame.y}, {screen.frame.w, screen.frame.h}},
            screen.backingScale};
}

model::ScreenRect ToScreenRect(const Rect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Copies the model's image into the platform's type; null stays null, so a failed capture passes
// through as no image.
ImageRef ToImage(const std::shared_ptr<const model::Image>& image) {
    if (!image) return nullptr;
    return std::make_shared<Image>(Image{image->pixelWidth,
                                         image->pixelHeight,
                                         {image->pointWidth, image->pointHeight},
                                         image->source});
}

ImageRef ModelWindowListCreateImage(const Rect& rect, uint32_t listOptions, int64_t windowNumber,
                                    uint32_t imageOptions) {
    // Looked up on each call, so a pointer handed out earlier yields null once the symbol is no
    // longer found.
    auto fn = reinterpret_cast<model::WindowListImageFn>(
        model::FindLoadedSymbol("CGWindowListCreateImage"));
    if (fn == nullptr) return nullptr;
    // The window number is narrowed to 32 bits to fit the model's function.
    return ToImage(
        fn(ToScreenRect(rect), listOptions, static_cast<uint32_t>(windowNumber), imageOptions));
}

}  // namespace

// Picks the screen from the window's current frame; nullopt when the screen list has no match for
// it.
std::optional<ScreenInfo> WindowScreen(Window& window) {
    World::Get().Check("screen");
    const Rect f = window.Frame();
    const model::Screen* screen = Services().screens.ForRect(ToScreenRect(f));
    if (screen == nullptr) return std::nullopt;
    return InfoOf(*screen);
}

std::optional<ScreenInfo> MainScreen() {
    const model::Screen* screen = Services().screens.Primary();
    if (screen == nullptr) return std::nullopt;
    return InfoOf(*screen);
}

std::vector<ScreenInfo> AllScreens() {
    std::vector<ScreenInfo> all;
    for (const auto& screen : Services().screens.All()) all.push_back(InfoOf(screen));
    return all;
}

// An unknown display id gives a default Rect rather than an error, so callers must check the size
// themselves.
Rect DisplayBounds(uint32_t displayId) {
    auto bounds = Services().screens.DisplayBounds(displayId);
    if (!bounds) return {};
    return {{bounds->x, bounds->y}, {bounds->w, bounds->h}};
}

// The flag passed to `done` is true on failure, when the error text is not empty. `done` runs from
// the capture's completion, on its worker thread, so it must not assume the caller's thread.
void GetShareableDisplays(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(std::vector<uint32_t>, bool)> done) {
    auto& capture = Services().capture;
    capture.GetShareableContent(
        excludeDesktopWindows, onScreenWindowsOnly,
        [done = std::move(done)](std::vector<uint32_t> ids, std::string error) {
            done(std::move(ids), !error.empty());
        });
}

// The request is copied into the model's form before the call, so `config` need not outlive it.
// `done` can get a null image with a false failure flag, when the capture yields nothing but
// reports no error; callers must test both.
void CaptureDisplayScreenshot(uint32_t displayId, const ScreenshotConfig& config,
                              std::function<void(ImageRef, bool)> done) {
    model::ScreenshotRequest request{displayId, ToScreenRect(config.sourceRect), config.width,
                                     config.height, config.showsCursor};
    Services().capture.CaptureScreenshot(
        request,
        [done = std::move(done)](std::shared_ptr<const model::Image> image, std::string error) {
            done(ToImage(image), !error.empty());
        });
}

// The name only decides whether something is returned. The pointer is to the adapter above, since
// the model's own function takes a ScreenRect and a 32-bit number; callers must cast it to the
// adapter's signature.
void* FindLoadedFunction(const char* name) {
    if (model::FindLoadedSymbol(name) == nullptr) return nullptr;
    return reinterpret_cast<void*>(&ModelWindowListCreateImage);
}

void SystemLog(std::string_view line) {
    model::LogLine(line);
}

}  // namespace kv::platform

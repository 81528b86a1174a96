/*
 * Hands out a capture function by name and lets its outcome be set beforehand. The behaviour
 * settings decide whether the look-up succeeds and what a capture returns, while the calls made
 * are logged until a reset. One mutex guards both, and readers get a copy of the log.
 */
#include "platform/model/window_list_image.h"

#include <cmath>
#include <mutex>

namespace kv::model {
namespace {

std::mutex g_windowListMutex;
WindowListBehaviour g_windowListBehaviour;
std::vector<WindowListCall> g_windowListCalls;

std::shared_ptr<const Image> ModelWindowListCreateImage(const ScreenRect& rect,
                                                        uint32_t listOptions, uint32_t windowNumber,
                                                        uint32_t imageOptions) {
    std::lock_guard lock(g_windowListMutex);
    // Logged before the outcome is chosen, so a capture that yields nothing is recorded too.
    g_windowListCalls.push_back({rect, listOptions, windowNumber, imageOptions});
    if (g_windowListBehaviour.yieldsNothing) return nullptr;
    const double scale = g_windowListBehaviour.scale;
    const long width = g_windowListBehaviour.zeroWidth ? 0 : std::lround(rect.w * scale);
    return std::make_shared<const Image>(
        Image{width, std::lround(rect.h * scale), 0, 0, "window list"});
}

}  // namespace

void* FindLoadedSymbol(std::string_view name) {
    std::lock_guard lock(g_windowListMutex);
    // The present flag is read only here; a pointer already handed out keeps working after it is
    // cleared.
    if (name == "CGWindowListCreateImage" && g_windowListBehaviour.present) {
        return reinterpret_cast<void*>(&ModelWindowListCreateImage);
    }
    return nullptr;
}

void SetWindowListBehaviour(const WindowListBehaviour& behaviour) {
    std::lock_guard lock(g_windowListMutex);
    g_windowListBehaviour = behaviour;
}

std::vector<WindowListCall> WindowListCalls() {
    std::lock_guard lock(g_windowListMutex);
    return g_windowListCalls;
}

void ResetWindowList() {
    std::lock_guard lock(g_windowListMutex);
    g_windowListBehaviour = WindowListBehaviour{};
    g_windowListCalls.clear();
}

}  // namespace kv::model

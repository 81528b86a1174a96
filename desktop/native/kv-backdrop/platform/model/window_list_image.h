#pragma once
// The model's window-list capture: a plain function found by name among the loaded images, as the
// real one is. A test can make it absent (before the first look-up), or make it return nothing or
// an image of zero width.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/model/screens.h"

namespace kv::model {

// rect: global points, top-left origin.
using WindowListImageFn = std::shared_ptr<const Image> (*)(const ScreenRect& rect,
                                                           uint32_t listOptions,
                                                           uint32_t windowNumber,
                                                           uint32_t imageOptions);

struct WindowListCall {
    ScreenRect rect;
    uint32_t listOptions = 0, windowNumber = 0, imageOptions = 0;
};

struct WindowListBehaviour {
    bool present = true;
    bool yieldsNothing = false;
    bool zeroWidth = false;
    double scale = 2;  // pixels per point of the pictures it makes
};

// The look-up by name of a function in the loaded images; null when there is none.
void* FindLoadedSymbol(std::string_view name);

void SetWindowListBehaviour(const WindowListBehaviour& behaviour);
std::vector<WindowListCall> WindowListCalls();
void ResetWindowList();

}  // namespace kv::model

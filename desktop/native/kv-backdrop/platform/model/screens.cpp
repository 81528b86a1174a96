/*
 * Keeps the list of displays, finds one by id or by greatest overlap, and converts frames to
 * top-left bounds.
 */
#include "platform/model/screens.h"

#include <algorithm>

namespace kv::model {

uint32_t Screens::Add(ScreenRect frame, double backingScale) {
    screens_.push_back(Screen{nextId_, frame, backingScale});
    return nextId_++;
}

// The pointer leads into the vector, so it is good only until the next Add or Clear.
const Screen* Screens::ById(uint32_t displayId) const {
    for (const Screen& s : screens_) {
        if (s.displayId == displayId) return &s;
    }
    return nullptr;
}

const Screen* Screens::ForRect(const ScreenRect& rect) const {
    const Screen* best = nullptr;
    double bestArea = 0;
    for (const Screen& s : screens_) {
        const double w =
            std::min(rect.x + rect.w, s.frame.x + s.frame.w) - std::max(rect.x, s.frame.x);
        const double h =
            std::min(rect.y + rect.h, s.frame.y + s.frame.h) - std::max(rect.y, s.frame.y);
        // Merely touching edges do not count, and a tie keeps the screen added first.
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = &s;
        }
    }
    return best;
}

std::optional<ScreenRect> Screens::DisplayBounds(uint32_t displayId) const {
    const Screen* s = ById(displayId);
    const Screen* primary = Primary();
    if (!s || !primary) return std::nullopt;
    const double top = primary->frame.y + primary->frame.h;
    // With a primary 900 high, a screen at y 100 and 600 high gets a top of 900 - 700 = 200.
    return ScreenRect{s->frame.x, top - (s->frame.y + s->frame.h), s->frame.w, s->frame.h};
}

}  // namespace kv::model

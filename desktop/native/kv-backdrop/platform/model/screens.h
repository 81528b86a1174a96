#pragma once
// The model's displays. Screen frames are global with a bottom-left origin (the first screen is
// the primary one, its origin at 0,0); display bounds are global with a top-left origin, as the
// display services give them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::model {

struct ScreenRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct Screen {
    uint32_t displayId = 0;
    ScreenRect frame;
    double backingScale = 1;
};

// A picture of part of the screen. `source` says where it came from, for tests.
struct Image {
    long pixelWidth = 0, pixelHeight = 0;
    double pointWidth = 0, pointHeight = 0;
    std::string source;
};

class Screens {
  public:
    // Returns the new screen's display identifier.
    uint32_t Add(ScreenRect frame, double backingScale);
    void Clear() {
        screens_.clear();
        nextId_ = 1;
    }

    const std::vector<Screen>& All() const { return screens_; }
    const Screen* Primary() const { return screens_.empty() ? nullptr : &screens_.front(); }
    const Screen* ById(uint32_t displayId) const;
    // The screen holding most of the rectangle (bottom-left global); none when it is off-screen.
    const Screen* ForRect(const ScreenRect& rect) const;

    // Display bounds, top-left origin.
    std::optional<ScreenRect> DisplayBounds(uint32_t displayId) const;

  private:
    std::vector<Screen> screens_;
    uint32_t nextId_ = 1;
};

}  // namespace kv::model

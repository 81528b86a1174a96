#pragma once
// The model's screen-capture service. Requests complete on a thread of the service's own, after a
// delay on the model clock or with an error, both chosen by a test. RunDue completes what is due
// and returns once those completions have run, so tests stay deterministic.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/main_queue.h"
#include "platform/model/screens.h"

namespace kv::model {

struct ScreenshotRequest {
    uint32_t displayId = 0;
    ScreenRect sourceRect;  // display points, top-left origin
    long width = 0, height = 0;
    bool showsCursor = true;
};

class ScreenCapture {
  public:
    using ContentDone = std::function<void(std::vector<uint32_t> displayIds, std::string error)>;
    using ShotDone = std::function<void(std::shared_ptr<const Image> image, std::string error)>;

    struct Behaviour {
        double contentDelayMs = 20;
        double screenshotDelayMs = 40;
        std::string contentError;     // non-empty: the shareable content fails with it
        std::string screenshotError;  // non-empty: the screenshot fails with it
        bool yieldsImage = true;      // false: the screenshot succeeds without an image
    };

    explicit ScreenCapture(const Screens& screens) : screens_(screens) {}

    void SetBehaviour(Behaviour behaviour);
    Behaviour CurrentBehaviour() const;

    // Any thread. The display list is taken when the request is made.
    void GetShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentDone done);
    void CaptureScreenshot(const ScreenshotRequest& request, ShotDone done);

    // Main thread: completes, on a service thread, every request due at or before `untilMs`.
    void RunDue(double untilMs);
    std::optional<double> NextDue() const;
    std::size_t Pending() const;
    std::vector<ScreenshotRequest> Screenshots() const;
    void Reset();
    void SetNow(double nowMs);
    void SetClock(std::function<double()> nowMs) { pending_.SetClock(std::move(nowMs)); }

  private:
    void Push(double delayMs, std::function<void()> complete);

    const Screens& screens_;
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<ScreenshotRequest> screenshots_;
    // Due completions, each run on a thread of its own when the clock reaches it.
    MainQueue pending_;
};

}  // namespace kv::model

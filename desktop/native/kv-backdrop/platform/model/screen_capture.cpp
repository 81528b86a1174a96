/*
 * Answers display and screenshot requests after a delay on the model clock. A request reads the
 * behaviour once, packs its result or error into a completion and queues it through Push; RunDue
 * later releases what is due. The mutex guards the behaviour and the record of screenshots, and is
 * not held while a completion runs.
 */
#include "platform/model/screen_capture.h"

#include <algorithm>
#include <thread>

namespace kv::model {

void ScreenCapture::SetBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
}

ScreenCapture::Behaviour ScreenCapture::CurrentBehaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void ScreenCapture::Push(double delayMs, std::function<void()> complete) {
    pending_.After(delayMs, [complete = std::move(complete)] {
        // Completions run on the service's thread, never the caller's.
        std::thread worker(complete);
        // Blocks the thread that runs the queue until the completion ends, so a completion must
        // not wait for that thread.
        worker.join();
    });
}

void ScreenCapture::GetShareableContent(bool, bool, ContentDone done) {
    std::vector<uint32_t> ids;
    for (const Screen& s : screens_.All()) ids.push_back(s.displayId);
    // The delay and error are fixed here; a later SetBehaviour affects only later requests.
    const Behaviour b = CurrentBehaviour();
    Push(b.contentDelayMs, [ids = std::move(ids), error = b.contentError, done = std::move(done)] {
        if (error.empty()) {
            done(ids, "");
        } else {
            done({}, error);
        }
    });
}

void ScreenCapture::CaptureScreenshot(const ScreenshotRequest& request, ShotDone done) {
    const Behaviour b = CurrentBehaviour();
    {
        std::lock_guard lock(mutex_);
        // Recorded before the outcome is decided, so failing requests are listed too.
        screenshots_.push_back(request);
    }
    // Stays null on an error, and also on a success that yields no image.
    std::shared_ptr<const Image> image;
    if (b.screenshotError.empty() && b.yieldsImage) {
        image = std::make_shared<const Image>(
            Image{request.width, request.height, static_cast<double>(request.width),
                  static_cast<double>(request.height), "screenshot"});
    }
    Push(b.screenshotDelayMs,
         [image, error = b.screenshotError, done = std::move(done)] { done(image, error); });
}

void ScreenCapture::RunDue(double untilMs) {
    pending_.RunDue(untilMs);
}

std::optional<double> ScreenCapture::NextDue() const {
    return pending_.NextDue();
}

std::size_t ScreenCapture::Pending() const {
    return pending_.Pending();
}

std::vector<ScreenshotRequest> ScreenCapture::Screenshots() const {
    std::lock_guard lock(mutex_);
    return screenshots_;
}

void ScreenCapture::SetNow(double nowMs) {
    pending_.SetNow(nowMs);
}

void ScreenCapture::Reset() {
    pending_.Clear();
    std::lock_guard lock(mutex_);
    screenshots_.clear();
    behaviour_ = Behaviour{};
}

}  // namespace kv::model

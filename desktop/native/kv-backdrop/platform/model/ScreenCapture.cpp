/*
 * Simulates an asynchronous screen capture service on a virtual clock in milliseconds. A request
 * settles its result at once from the current behaviour and queues a completion with a due time;
 * RunDue later delivers the completions in order and moves the clock. One mutex guards the
 * behaviour, the queue, the clock and the request log. It is released while a completion runs, so
 * a completion may make new requests.
 */
#include "platform/model/ScreenCapture.h"

#include <algorithm>
#include <thread>

namespace kv::model {

// Affects later requests; a completion already queued keeps the error and delay it was made with.
void ScreenCapture::SetBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
}

ScreenCapture::Behaviour ScreenCapture::CurrentBehaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void ScreenCapture::Push(double delayMs, std::function<void()> complete) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so nothing falls due before the present. The sequence
    // number keeps requests with equal due times in the order they were made.
    pending_.push_back(Pending_{now_ + std::max(delayMs, 0.0), nextSeq_++, std::move(complete)});
}

void ScreenCapture::GetShareableContent(bool, bool, ContentDone done) {
    std::vector<uint32_t> ids;
    // The display ids are read at request time, so a screen added before the completion runs is
    // not reported.
    for (const Screen& s : screens_.All()) ids.push_back(s.displayId);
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
        // Logged before the outcome is decided, so failed requests show up in Screenshots() too.
        screenshots_.push_back(request);
    }
    std::shared_ptr<const Image> image;
    // Without an image the callback gets null, and the error text is still empty when yieldsImage
    // alone was off.
    if (b.screenshotError.empty() && b.yieldsImage) {
        image = std::make_shared<const Image>(
            Image{request.width, request.height, static_cast<double>(request.width),
                  static_cast<double>(request.height), "screenshot"});
    }
    Push(b.screenshotDelayMs,
         [image, error = b.screenshotError, done = std::move(done)] { done(image, error); });
}

// Chained work is handled in one call: with RunDue(100), a completion due at 30 that asks for a 20
// ms delay queues one for 50, which also runs here.
void ScreenCapture::RunDue(double untilMs) {
    for (;;) {
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const Pending_& a, const Pending_& b) {
                                             return a.due != b.due ? a.due < b.due : a.seq < b.seq;
                                         });
            if (next == pending_.end() || next->due > untilMs) {
                now_ = std::max(now_, untilMs);
                return;
            }
            // The clock stands at the due time while the completion runs, so delays it asks for
            // count from there and not from untilMs.
            now_ = std::max(now_, next->due);
            // Moved out and erased under the lock, then run without it; a completion that calls
            // Push would otherwise deadlock on the mutex.
            complete = std::move(next->complete);
            pending_.erase(next);
        }
        // Completions run on the service's thread, never the caller's.
        std::thread worker(std::move(complete));
        // Joining keeps completions one at a time and finished before RunDue returns.
        worker.join();
    }
}

std::optional<double> ScreenCapture::NextDue() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    double best = pending_.front().due;
    for (const Pending_& p : pending_) best = std::min(best, p.due);
    return best;
}

std::size_t ScreenCapture::Pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<ScreenshotRequest> ScreenCapture::Screenshots() const {
    std::lock_guard lock(mutex_);
    return screenshots_;
}

void ScreenCapture::SetNow(double nowMs) {
    std::lock_guard lock(mutex_);
    now_ = nowMs;
}

// The clock and the sequence counter carry on; dropped completions are never called.
void ScreenCapture::Reset() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    screenshots_.clear();
    behaviour_ = Behaviour{};
}

}  // namespace kv::model

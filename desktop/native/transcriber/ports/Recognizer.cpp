/*
 * Two queues connect the threads of a run: audio goes in to the analyzer and results come out to
 * their reader. Each guards its state with one mutex and wakes waiting readers through a condition
 * variable. Closing a queue stops further additions but leaves what is already queued to be read.
 */
#include "Recognizer.h"

namespace kv {

namespace {

double secondsOf(const AnalyzerInput& input) {
    if (!input.buffer || input.buffer->format().sampleRate <= 0) return 0;
    // For example, 1365 frames at 16000 Hz count as about 0.085 seconds.
    return input.buffer->frameLength() / input.buffer->format().sampleRate;
}

}  // namespace

bool AnalyzerInputStream::yield(AnalyzerInput input) {
    {
        std::lock_guard guard(mutex_);
        if (finished_) return false;
        queuedSeconds_ += secondsOf(input);
        items_.push_back(std::move(input));
    }
    ready_.notify_one();
    return true;
}

void AnalyzerInputStream::finish() {
    {
        std::lock_guard guard(mutex_);
        finished_ = true;
    }
    ready_.notify_all();
    // Producers in waitForRoom must wake too, as the reader may never take another item.
    room_.notify_all();
}

std::optional<AnalyzerInput> AnalyzerInputStream::next() {
    std::unique_lock guard(mutex_);
    ready_.wait(guard, [this] { return finished_ || !items_.empty(); });
    // The wait ended with nothing queued, so the stream is finished and drained.
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    // An empty queue resets the total to exactly zero, so rounding errors from the repeated sums
    // cannot build up.
    queuedSeconds_ = items_.empty() ? 0 : queuedSeconds_ - secondsOf(item);
    room_.notify_all();
    return item;
}

void AnalyzerInputStream::waitForRoom(double seconds) {
    std::unique_lock guard(mutex_);
    room_.wait(guard, [&] { return finished_ || queuedSeconds_ <= seconds; });
}

bool AnalyzerInputStream::finished() const {
    std::lock_guard guard(mutex_);
    return finished_;
}

void ResultStream::deliver(TranscriptionResult result) {
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        items_.emplace_back(std::move(result));
    }
    ready_.notify_one();
}

void ResultStream::finish() {
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        closed_ = true;
        // The marker queues behind the results, so the reader gets those first.
        items_.emplace_back(Ended{});
    }
    ready_.notify_all();
}

void ResultStream::fail(std::string description) {
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        closed_ = true;
        items_.emplace_back(Failed{std::move(description)});
    }
    ready_.notify_all();
}

ResultStream::Item ResultStream::next() {
    std::unique_lock guard(mutex_);
    ready_.wait(guard, [this] { return cancelled_ || !items_.empty(); });
    // Only a cancelled stream gets here with an empty queue.
    if (items_.empty()) return Ended{};
    auto item = std::move(items_.front());
    // The end marker stays, so every later call sees the end too.
    if (!std::holds_alternative<TranscriptionResult>(item)) return item;
    items_.pop_front();
    return item;
}

void ResultStream::cancel() {
    {
        std::lock_guard guard(mutex_);
        cancelled_ = true;
    }
    ready_.notify_all();
}

}  // namespace kv
